/*
 * Runs one request through a server's multiplexer on the calling thread and collects the answer in
 * memory. API's constructor assembles validator, authenticator and chains; Do adds default headers
 * and hands over to Serve, which fills an httpserver::Request, lets the routed chain write into a
 * Recorder and takes the Response from it. Database statements end in one shared sentinel error,
 * which IsNotImplemented recognises however deeply it is wrapped. Logs swaps the process logger's
 * handler for as long as it lives, so it has to exist before the requests whose lines a test
 * wants.
 */
#include "svc/api/routes/routestest/routestest.h"

#include <gtest/gtest.h>

#include "pkg/base/panic.h"
#include "pkg/base/strings.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/handler.h"
#include "pkg/logger/logger_testing.h"
#include "pkg/zen/bearer.h"
#include "pkg/zen/session.h"
#include "svc/api/openapi/document.h"

namespace velto::routestest {
namespace {

// What a connection would hand a worker: the request with its body already read.
void Fill(httpserver::Request& r, const Request& in) {
  r.Method = in.Method;
  r.Target = in.Path;
  // For "/fails?x=1" the path becomes "/fails" and RawQuery "x=1", while Target keeps the whole
  // text. Without a "?", q is npos and substr(0, q) yields the full path.
  const size_t q = in.Path.find('?');
  r.SetPath(in.Path.substr(0, q));
  if (q != std::string::npos) r.RawQuery = in.Path.substr(q + 1);
  r.Proto = "HTTP/1.1";
  r.Host = "api.velto.test";
  r.RemoteAddr = in.RemoteAddr;
  for (const auto& [name, value] : in.Header) {
    // An empty value leaves the header out altogether, which lets a test send a request without
    // Authorization although API::Do would otherwise add it.
    if (!value.empty()) r.Header.Add(name, value);
  }
  r.ContentLength = static_cast<int64_t>(in.Body.size());
  r.Body().Reset(in.Body);
  r.SetContext(Context::Background());
}

// Collects the answer; header changes after the status went out are not sent, as on a
// connection.
class Recorder final : public httpserver::ResponseWriter {
 public:
  httpserver::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    // Only the first status counts. Zero means nothing has gone out yet, and the copy into sent_
    // freezes the headers at that moment.
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  Error Write(std::string_view data) override {
    // A body written before any status implies 200; after an explicit status this call changes
    // nothing.
    WriteHeader(200);
    body_.append(data);
    return Error();
  }
  void Flush() override { WriteHeader(200); }

  Response Take() {
    // A handler that wrote nothing still yields status 200 and its headers, because the flush
    // commits them before sent_ is moved out.
    Flush();
    return Response{.Status = status_, .Header = std::move(sent_), .Body = std::move(body_)};
  }

 private:
  httpserver::Header header_;
  httpserver::Header sent_;
  int status_ = 0;
  std::string body_;
};

// One object for the whole process, so that errors::Is can match it through the wrapping added by
// Refuse and by callers. It is never deleted, which keeps the reference valid during shutdown.
const Error& NotImplemented() {
  static const Error* err = new Error(errors::New("not implemented in this test"));
  return *err;
}

Error Refuse(std::string_view query) {
  // The first 60 characters of the statement go into the message, enough to tell from a failed
  // test which query lacks a fake.
  return errors::Wrap(NotImplemented(), "statement " + std::string(query.substr(0, 60)));
}

// A replica over no pool whose statements all fail without touching one.
class RefusingReplica final : public mysql::Replica {
 public:
  explicit RefusingReplica(std::string mode) : Replica(std::move(mode), nullptr) {}
  Result<mysql::ExecResult> ExecContext(const Context&, std::string_view query,
                                        mysql::Args) override {
    return Refuse(query);
  }
  Result<mysql::Stmt> PrepareContext(const Context&, std::string_view query) override {
    return Refuse(query);
  }
  Result<mysql::Rows> QueryContext(const Context&, std::string_view query, mysql::Args) override {
    return Refuse(query);
  }
  mysql::Row QueryRowContext(const Context&, std::string_view query, mysql::Args) override {
    // A Row is returned without a Result around it, so the refusal travels inside the Row.
    return mysql::Row(Refuse(query));
  }
  Result<mysql::Rows> QueryReadContext(const Context&, std::string_view query,
                                       mysql::Args) override {
    return Refuse(query);
  }
  mysql::Row QueryRowReadContext(const Context&, std::string_view query, mysql::Args) override {
    return mysql::Row(Refuse(query));
  }
};

}  // namespace

nlohmann::ordered_json Response::JSON() const {
  // The last argument turns parse exceptions off; bad input gives a discarded value, which is
  // reported as a non-fatal failure and replaced by null so that the test can go on.
  auto parsed = nlohmann::ordered_json::parse(Body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << Body;
  return parsed.is_discarded() ? nlohmann::ordered_json() : parsed;
}

Response Serve(zen::Server& server, const Request& request) {
  httpserver::Request r;
  Fill(r, request);
  Recorder w;
  try {
    server.Mux().ServeHTTP(w, r);
  } catch (const PanicError&) {
    // Whatever the Recorder had collected is discarded: the answer has Dropped set, status 0 and
    // an empty body.
    Response dropped;
    dropped.Dropped = true;
    return dropped;
  }
  return w.Take();
}

RefusingDatabase::RefusingDatabase()
    : ro_(std::make_unique<RefusingReplica>("ro")), rw_(std::make_unique<RefusingReplica>("rw")) {}
RefusingDatabase::~RefusingDatabase() = default;

bool IsNotImplemented(const Error& err) { return errors::Is(err, NotImplemented()); }

Result<auth::PrincipalPtr> TokenAuthenticator::Authenticate(const Context&, zen::Session& s) {
  auto token = zen::Bearer(&s);
  if (!token.ok()) return token.error();
  if (*token != kToken) {
    return fault::New("key not found", fault::Code(codes::Auth.Authentication.KeyNotFound.URN()),
                      fault::Internal("key does not exist"),
                      fault::Public("We could not find the requested key."));
  }
  // The copy is made per request, so changes through API::Caller() apply to the next request and
  // leave principals already handed out untouched.
  auto p = std::make_shared<const principal::Principal>(caller_);
  s.SetPrincipal(p);
  return auth::PrincipalPtr(std::move(p));
}

Logs::Logs() {
  // The handler captures this, so the object must stay at its address and be unregistered before
  // its members are destroyed; the destructor's Reset does that.
  logger::testonly::Reset(logger::NewTextHandler(logger::Level::kDebug, [this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }));
}

Logs::~Logs() { logger::testonly::Reset(); }

std::vector<std::string> Logs::With(std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

API::API() : caller_(std::make_unique<principal::Principal>()) {
  caller_->Version = "v1";
  caller_->Subject = {.ID = "key_test", .Name = "api key", .Type = "apikey"};
  caller_->Type = "API_KEY";
  caller_->Source = std::make_shared<principal::KeySource>("key_test", std::vector<std::string>{});
  caller_->WorkspaceID = "ws_test";

  auto validator = validation::New(openapi::Document());
  // A constructor cannot return an error, so a document the validator rejects stops the test run
  // here.
  if (!validator.ok()) Panic("routestest: the embedded document: " + validator.error().Text());
  validator_ = std::move(*validator);
  services_.Database = &database_;
  services_.Auth = std::make_shared<TokenAuthenticator>(*caller_);
  services_.Validator = validator_.get();
  // NewChains dereferences services_.Validator and copies the Auth handle, so both must be set
  // before this call.
  chains_ = routes::NewChains(services_);
  auto srv = zen::Server::New(zen::Config{});
  if (!srv.ok()) Panic(srv.error().Text());
  server_ = std::move(*srv);
}

API::~API() = default;

void API::Default(std::shared_ptr<zen::Route> route) {
  server_->RegisterRoute(chains_.Default, std::move(route));
}
void API::Protected(std::shared_ptr<zen::Route> route) {
  server_->RegisterRoute(chains_.Protected, std::move(route));
}
void API::Misc(std::shared_ptr<zen::Route> route) {
  server_->RegisterRoute(chains_.Misc, std::move(route));
}

Response API::Do(Request request) {
  // Names are compared without regard to case, and an entry with an empty value counts as present:
  // {"authorization", ""} suppresses the default token and is then skipped by Fill.
  auto named = [&](std::string_view name) {
    for (const auto& [n, v] : request.Header) {
      if (EqualFold(n, name)) return true;
    }
    return false;
  };
  if (!named("Authorization")) {
    request.Header.emplace_back("Authorization", "Bearer " + std::string(kToken));
  }
  if (!named("Content-Type")) request.Header.emplace_back("Content-Type", "application/json");
  return Serve(*server_, request);
}

}  // namespace velto::routestest
