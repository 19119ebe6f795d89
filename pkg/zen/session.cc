/*
 * Fills a session from one request, records the answer and empties the session for its next use.
 * Init reads the body and keeps its own failure in initError_, so the chain can still run and
 * answer it. Handlers answer through helpers that end in send, which stores the status and body
 * and passes them through StatusRecorder to the connection's writer. requestBody_ is a view of
 * bytes the request owns and parsedBody_ points into them, so Reset must run before the request
 * goes away.
 */
#include "pkg/zen/session.h"

#include "pkg/base/hostport.h"
#include "pkg/base/strings.h"
#include "pkg/uid/uid.h"

namespace velto::zen {

// The local static is built once, on the first call and thread-safely, and every caller gets a
// reference to that one object.
const Error& ErrHijackNotSupported() {
  static const Error err = errors::New("hijack not supported");
  return err;
}

const Error& ErrPushNotSupported() {
  static const Error err = errors::New("push not supported");
  return err;
}

const Error& ErrAnswerNotDelivered() {
  static const Error err =
      fault::New("answer not delivered",
                 fault::Internal("answer not delivered: the connection's write deadline passed"));
  return err;
}

// ---- StatusRecorder -----------------------------------------------------------------------

void StatusRecorder::WriteHeader(int status) {
  if (written_) return;
  statusCode_ = status;
  written_ = true;
  w_->WriteHeader(status);
}

// No WriteHeader is passed on here: the recorder only notes the 200 that a body without an
// explicit status implies. A later WriteHeader is then ignored.
Error StatusRecorder::Write(std::string_view data) {
  if (!written_) {
    statusCode_ = 200;
    written_ = true;
  }
  return w_->Write(data);
}

// A flush commits the answer too, so with nothing written yet it fixes the status at 200.
void StatusRecorder::Flush() {
  if (!written_) {
    written_ = true;
    if (statusCode_ == 0) statusCode_ = 200;
  }
  w_->Flush();
}

// ---- Content types -------------------------------------------------------------------------

bool IsStreamingContentType(std::string_view ct) {
  // Prefixes also take in variants, such as "application/grpc+proto" and
  // "application/connect+json".
  return ct.starts_with("application/grpc") || ct.starts_with("application/connect+");
}

std::string_view ProblemContentType(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    item = TrimSpace(item.substr(0, item.find(';')));
    if (item == "*/*" || item == "application/*" || item == "application/problem+json") {
      return "application/problem+json";
    }
  }
  return "application/json";
}

// ---- Session ------------------------------------------------------------------------------

Error Session::Init(zen::ResponseWriter& w, zen::Request& r, int64_t maxBodySize) {
  initError_ = init(w, r, maxBodySize);
  return initError_;
}

Error Session::init(zen::ResponseWriter& w, zen::Request& r, int64_t maxBodySize) {
  // Set before the body is read, so an answer to a failed Init can still carry the id.
  requestID_ = uid::New(uid::kRequest);
  w_ = StatusRecorder(&w);
  r_ = &r;
  logRequestToClickHouse_ = true;
  answerLost_.reset();
  parsedBody_.reset();
  requestBody_ = std::string_view();
  if (!IsStreamingContentType(r.Header.Get("Content-Type"))) {
    httpserver::Body& body = r.Body();
    Error readErr = body.ReadAllInPlace(requestBody_);
    // Checks the size again after the read. With a limit of 4, "12345" is cut to "1234" and
    // reported as too large, like a limit hit during the read.
    if (!readErr && maxBodySize > 0 && static_cast<int64_t>(requestBody_.size()) > maxBodySize) {
      requestBody_ = requestBody_.substr(0, static_cast<size_t>(maxBodySize));
      readErr = httpserver::ErrBodyTooLarge();
    }
    // Closed before either error is looked at, so a failed read closes the body too. The read
    // error takes precedence.
    Error closeErr = body.Close();
    if (readErr) {
      principal_.reset();
      if (errors::Is(readErr, httpserver::ErrBodyTooLarge())) {
        std::string limit = std::to_string(maxBodySize);
        return fault::Wrap(
            readErr, fault::Code(codes::User.BadRequest.RequestBodyTooLarge.URN()),
            fault::Internal("request body exceeds size limit of " + limit + " bytes"),
            fault::Public("The request body exceeds the maximum allowed size of " + limit +
                          " bytes."));
      }
      return fault::Wrap(readErr, fault::Code(codes::User.BadRequest.RequestBodyUnreadable.URN()),
                         fault::Internal("unable to read request body"),
                         fault::Public("The request body could not be read."));
    }
    if (closeErr) {
      principal_.reset();
      return fault::Wrap(closeErr, fault::Internal("failed to close request body"),
                         fault::Public("An error occurred processing the request."));
    }
    body.Rewind(requestBody_.size());  // later readers of the request see the same bytes
  }
  principal_.reset();
  return Error();
}

void Session::Reset() {
  requestID_.clear();
  w_ = StatusRecorder();
  r_ = nullptr;
  parsedBody_.reset();  // before the view of the bytes it points into
  requestBody_ = std::string_view();
  responseStatus_ = 0;
  responseBody_.clear();
  internalError_.clear();
  principal_.reset();
  initError_ = Error();
  answerLost_.reset();
  logRequestToClickHouse_ = true;
  // Keep pooled sessions small: a large answer's buffer is not kept for the next request.
  constexpr size_t kKeepCapacity = 64 * 1024;
  // clear() leaves the allocation in place, so capacity still shows the size of the old buffer.
  // The string is empty by now, so shrinking has nothing to copy.
  if (responseBody_.capacity() > kKeepCapacity) responseBody_.shrink_to_fit();
}

bool Session::AnswerLost() const {
  // The first result is stored even when it is false, so a deadline that passes later does not
  // change it. Without a request the answer is false, and reaching the deadline exactly counts as
  // lost.
  if (!answerLost_) {
    answerLost_ = r_ != nullptr && std::chrono::steady_clock::now() >= r_->WriteDeadline();
  }
  return *answerLost_;
}

std::string Session::Location() const {
  auto entries = r_->Header.Values("X-Forwarded-For");
  if (!entries.empty()) {
    std::string_view first = entries.front();
    // Blank items are skipped: ", a:80, b" gives "a". Only the first header value is searched; if
    // it holds no entry, the peer address is used.
    while (!first.empty()) {
      size_t comma = first.find(',');
      std::string_view entry = TrimSpace(first.substr(0, comma));
      first = comma == std::string_view::npos ? std::string_view() : first.substr(comma + 1);
      if (!entry.empty()) return StripPort(entry);
    }
  }
  return StripPort(r_->RemoteAddr);
}

// Success returns a shared pointer of its own, so the principal outlives a Reset of the session.
Result<std::shared_ptr<const principal::Principal>> Session::GetPrincipal() const {
  if (!principal_) {
    return fault::New("missing principal", fault::Code(codes::Auth.Authentication.Missing.URN()),
                      fault::Internal("principal is missing from session"),
                      fault::Public("You must authenticate before accessing this resource."));
  }
  return principal_;
}

Error Session::send(int status, std::string body) {
  // Status and body are stored before the write, so they are there for logging even when sending
  // fails. The write then uses a view of the stored body.
  responseStatus_ = status;
  responseBody_ = std::move(body);
  w_.WriteHeader(status);
  if (Error err = w_.Write(responseBody_)) {
    return fault::Wrap(err, fault::Internal("failed to send bytes"),
                       fault::Public("Unable to send response body."));
  }
  return Error();
}

Error Session::HTML(int status, std::string body) {
  // Must come before send, which passes the status on and with it the headers.
  w_.Header().Set("Content-Type", "text/html");
  return send(status, std::move(body));
}

Error Session::Plain(int status, std::string body) {
  w_.Header().Set("Content-Type", "text/plain");
  return send(status, std::move(body));
}

// BindBody also passes the result of a successful decode through here, so this relies on Wrap
// leaving an empty error empty.
Error Session::WrapDecodeError(Error err) {
  return fault::Wrap(err, fault::Internal("failed to unmarshal request body"),
                     fault::Public("The request body was not valid JSON."));
}

}  // namespace velto::zen
