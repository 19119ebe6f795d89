#include "pkg/zen/session.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/uid/uid.h"

namespace velto::zen {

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

Error StatusRecorder::Write(std::string_view data) {
  if (!written_) {
    statusCode_ = 200;
    written_ = true;
  }
  return w_->Write(data);
}

void StatusRecorder::Flush() {
  if (!written_) {
    written_ = true;
    if (statusCode_ == 0) statusCode_ = 200;
  }
  w_->Flush();
}

// ---- Pure parsing -------------------------------------------------------------------------

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// The host of "host:port" or "[host]:port"; nullopt when `s` is not of that form.
std::optional<std::string_view> SplitHost(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    if (s.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    return s.substr(1, close - 1);
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  if (s.find(':') != colon) return std::nullopt;             // too many colons
  return s.substr(0, colon);
}

std::string StripPort(std::string_view s) {
  auto host = SplitHost(s);
  return std::string(host ? *host : s);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool IsStreamingContentType(std::string_view ct) {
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

Result<std::string> ParseBearer(std::string_view authorization) {
  if (authorization.empty()) {
    return fault::New("empty authorization header",
                      fault::Code(codes::Auth.Authentication.Missing.URN()));
  }
  std::string_view v = TrimSpace(authorization);
  if (!v.starts_with(kBearerPrefix)) {
    return fault::New("invalid format", fault::Code(codes::Auth.Authentication.Malformed.URN()),
                      fault::Internal("missing bearer prefix"),
                      fault::Public("Your authorization header is missing the 'Bearer ' prefix."));
  }
  return std::string(TrimSpace(v.substr(kBearerPrefix.size())));
}

std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::string key, value;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(k, key) || !QueryUnescape(v, value)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it == out.end()) {
      out.emplace_back(key, std::vector<std::string>{value});
    } else {
      it->second.push_back(value);
    }
  }
  return out;
}

namespace internal {

ParseOutcome ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return ParseOutcome::kOk;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return ParseOutcome::kOk;
  }
  return ParseOutcome::kSyntax;
}

ParseOutcome ParseUint(std::string_view v, uint64_t& out) {
  if (v.empty()) return ParseOutcome::kSyntax;
  for (char c : v) {
    if (c < '0' || c > '9') return ParseOutcome::kSyntax;
  }
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec == std::errc::result_out_of_range) return ParseOutcome::kRange;
  return ec == std::errc() ? ParseOutcome::kOk : ParseOutcome::kSyntax;
}

ParseOutcome ParseInt(std::string_view v, int64_t& out) {
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  uint64_t u = 0;
  ParseOutcome o = ParseUint(v, u);
  if (o != ParseOutcome::kOk) return o;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg && u > kMaxPos) return ParseOutcome::kRange;
  if (neg && u > kMaxPos + 1) return ParseOutcome::kRange;
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return ParseOutcome::kOk;
}

ParseOutcome ParseFloat(std::string_view v, double& out) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return ParseOutcome::kSyntax;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec == std::errc::result_out_of_range) return ParseOutcome::kRange;
  if (ec != std::errc() || p != v.data() + v.size()) return ParseOutcome::kSyntax;
  return ParseOutcome::kOk;
}

const std::vector<std::string>* QueryValues(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& q, std::string_view name) {
  for (const auto& [k, vs] : q) {
    if (k == name) return &vs;
  }
  return nullptr;
}

std::string_view TagName(std::string_view tag) { return tag.substr(0, tag.find(',')); }

Error QueryParseError(std::string_view name, std::string_view kind, bool item, ParseOutcome outcome,
                      std::string_view value) {
  std::string fn = kind == "boolean"            ? "ParseBool"
                   : kind == "integer"          ? "ParseInt"
                   : kind == "unsigned integer" ? "ParseUint"
                                                : "ParseFloat";
  Error cause =
      errors::New("strconv." + fn + ": parsing \"" + std::string(value) + "\": " +
                  (outcome == ParseOutcome::kRange ? "value out of range" : "invalid syntax"));
  std::string n(name);
  std::string internal = item ? "could not parse item in " + n + " as " + std::string(kind)
                              : "could not parse " + n + " as " + std::string(kind);
  std::string pub;
  if (kind == "boolean") {
    pub =
        item ? "All items in query parameter '" + n + "' must be valid boolean values (true/false)."
             : "The query parameter '" + n + "' must be a valid boolean value (true/false).";
  } else if (kind == "integer") {
    pub = item ? "All items in query parameter '" + n + "' must be valid integers."
               : "The query parameter '" + n + "' must be a valid integer.";
  } else if (kind == "unsigned integer") {
    pub = item ? "All items in query parameter '" + n + "' must be valid unsigned integers."
               : "The query parameter '" + n + "' must be a valid unsigned integer.";
  } else {
    pub = item ? "All items in query parameter '" + n + "' must be valid floating point numbers."
               : "The query parameter '" + n + "' must be a valid floating point number.";
  }
  if (outcome == ParseOutcome::kRange) {
    // A number the field cannot hold is the caller's mistake, answered as invalid input.
    return fault::Wrap(cause, fault::Code(codes::App.Validation.InvalidInput.URN()),
                       fault::Internal(internal), fault::Public(pub));
  }
  return fault::Wrap(cause, fault::Internal(internal), fault::Public(pub));
}

}  // namespace internal

// ---- Session ------------------------------------------------------------------------------

Error Session::Init(zen::ResponseWriter& w, zen::Request& r, int64_t maxBodySize) {
  initError_ = init(w, r, maxBodySize);
  return initError_;
}

Error Session::init(zen::ResponseWriter& w, zen::Request& r, int64_t maxBodySize) {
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
    if (!readErr && maxBodySize > 0 && static_cast<int64_t>(requestBody_.size()) > maxBodySize) {
      requestBody_ = requestBody_.substr(0, static_cast<size_t>(maxBodySize));
      readErr = httpserver::ErrBodyTooLarge();
    }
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
  if (responseBody_.capacity() > kKeepCapacity) responseBody_.shrink_to_fit();
}

bool Session::AnswerLost() const {
  if (!answerLost_) {
    answerLost_ = r_ != nullptr && std::chrono::steady_clock::now() >= r_->WriteDeadline();
  }
  return *answerLost_;
}

std::string Session::Location() const {
  auto entries = r_->Header.Values("X-Forwarded-For");
  if (!entries.empty()) {
    std::string_view first = entries.front();
    while (!first.empty()) {
      size_t comma = first.find(',');
      std::string_view entry = TrimSpace(first.substr(0, comma));
      first = comma == std::string_view::npos ? std::string_view() : first.substr(comma + 1);
      if (!entry.empty()) return StripPort(entry);
    }
  }
  return StripPort(r_->RemoteAddr);
}

Result<std::shared_ptr<const principal::Principal>> Session::GetPrincipal() const {
  if (!principal_) {
    return fault::New("missing principal", fault::Code(codes::Auth.Authentication.Missing.URN()),
                      fault::Internal("principal is missing from session"),
                      fault::Public("You must authenticate before accessing this resource."));
  }
  return principal_;
}

Error Session::send(int status, std::string body) {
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
  w_.Header().Set("Content-Type", "text/html");
  return send(status, std::move(body));
}

Error Session::Plain(int status, std::string body) {
  w_.Header().Set("Content-Type", "text/plain");
  return send(status, std::move(body));
}

Error Session::WrapDecodeError(Error err) {
  return fault::Wrap(err, fault::Internal("failed to unmarshal request body"),
                     fault::Public("The request body was not valid JSON."));
}

Result<std::string> Bearer(const Session* s) {
  if (s == nullptr) {
    return fault::New("nil session", fault::Code(codes::Auth.Authentication.Missing.URN()),
                      fault::Internal("session is nil"), fault::Public("Invalid session."));
  }
  if (!s->HasRequest()) {
    return fault::New("nil request", fault::Code(codes::Auth.Authentication.Malformed.URN()),
                      fault::Internal("session request is nil"), fault::Public("Invalid request."));
  }
  return ParseBearer(s->Request().Header.Get("Authorization"));
}

}  // namespace velto::zen
