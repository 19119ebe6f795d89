// The error-handling and authentication middlewares in a real framework server on loopback.
#include "svc/api/internal/middleware/middleware.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "pkg/auth/principal/principal.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/loggertest/loggertest.h"
#include "pkg/zen/middleware.h"
#include "svc/api/e2e/http.h"

namespace velto::api::middleware {
namespace {

using e2e::Http;
using e2e::HttpResponse;
using namespace std::chrono_literals;
using loggertest::Lines;

// Request ids differ on each request, so the id is replaced with REQ to let whole bodies be
// compared. The search first insists on the id's form, "req_" and nine alphanumerics, since a body
// without it would pass through unchanged.
std::string Mask(const std::string& body) {
  static const std::regex re(R"("requestId":"req_[A-Za-z0-9]{9}")");
  EXPECT_TRUE(std::regex_search(body, re)) << body;
  return std::regex_replace(body, re, R"("requestId":"REQ")");
}

// An authenticator that accepts the token "good" for workspace ws_1 and refuses others.
class FakeAuth final : public auth::Authenticator {
 public:
  Result<auth::PrincipalPtr> Authenticate(const Context&, zen::Session& s) override {
    // Counted before the token check, so refused requests count too.
    ++calls;
    if (s.Request().Header.Get("Authorization") != "Bearer good") {
      return fault::New("key not found", fault::Code(codes::Auth.Authentication.KeyNotFound.URN()),
                        fault::Public("We could not find the requested key."));
    }
    auto p = std::make_shared<principal::Principal>();
    p->WorkspaceID = "ws_1";
    // Set on the session as well as returned: WithAuthentication drops the returned principal, and
    // the error log reads the workspace from the session.
    s.SetPrincipal(p);
    return auth::PrincipalPtr(p);
  }
  std::atomic<int> calls{0};
};

class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = zen::Server::New(zen::Config{});
    ASSERT_TRUE(srv.ok());
    srv_ = std::move(*srv);
    auth_ = std::make_shared<FakeAuth>();
    // The handler fails as the request's X-Fail header says.
    auto route = zen::NewRoute("POST", "/x", [this](const Context& ctx, zen::Session& s) -> Error {
      // Counts entries into the handler, which shows whether authentication let a request through.
      ++handled_;
      const std::string fail(s.Request().Header.Get("X-Fail"));
      if (fail == "none") return s.Send(204, "");
      if (fail == "coded") {
        // Two layers: the inner one holds the code, the public message and an internal message,
        // the outer one only adds internal context. The middleware has to gather its answer from
        // both.
        return fault::Wrap(
            fault::New("no such key", fault::Code(codes::Auth.Authentication.KeyNotFound.URN()),
                       fault::Public("We could not find the requested key.")),
            fault::Internal("verifying"));
      }
      if (fail == "uncoded") return fault::New("database on fire", fault::Public("Oops <1> & 2."));
      if (fail == "bogus") return fault::New("odd", fault::Code("bogus-code"));
      if (fail == "wait") {
        // Blocks until the request's context ends, which the route's 300 ms timeout brings about.
        ctx.Wait();
        return errors::Wrap(ctx.Err(), "waiting for the control plane");
      }
      return errors::New("plain error");
    });
    // A step outside error handling sees what the error handling left on the session.
    zen::Middleware spy = [this](zen::HandleFunc next) -> zen::HandleFunc {
      return [this, next](const Context& ctx, zen::Session& s) -> Error {
        Error err = next(ctx, s);
        // The spy runs on the server's side while the tests read these fields from their own
        // thread, hence the lock.
        std::lock_guard lock(mu_);
        internalError_ = s.InternalError();
        passedOut_ = err;
        return err;
      };
    };
    // The first middleware is the outermost. The spy sees what error handling returns, and error
    // handling encloses the timeout and authentication, so failures of either are answered as well
    // as those of the handler.
    srv_->RegisterRoute(
        {spy, WithErrorHandling(), zen::WithTimeout(300ms), WithAuthentication({.Auth = auth_})},
        route);
    // Port 0 lets the system pick a free port, which Send then uses, so tests running side by side
    // don't collide.
    auto ln = zen::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    port_ = ln->Port();
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    // The lambda takes ownership of the listener and must be mutable to move it on into Serve.
    serving_ = std::async(std::launch::async, [this, ctx = ctx, l = std::move(*ln)]() mutable {
      return srv_->Serve(ctx, std::move(l));
    });
  }
  void TearDown() override {
    cancel_();
    // Waits for Serve to return before the fixture's members, which the serving thread uses, are
    // destroyed. The future is not valid when SetUp stopped before starting the server.
    if (serving_.valid()) serving_.get().Ignore();
  }

  // `fail` picks the handler's outcome and `token` the authenticator's; the default token is
  // accepted, so most tests name only the failure.
  HttpResponse Send(const std::string& fail, const std::string& token = "good",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-Fail", fail);
    headers.emplace_back("Authorization", "Bearer " + token);
    return Http("POST", "http://127.0.0.1:" + std::to_string(port_) + "/x", "{}", headers);
  }

  // Declared first, so it is constructed before the server and destroyed after it.
  Lines lines_;
  std::unique_ptr<zen::Server> srv_;
  std::shared_ptr<FakeAuth> auth_;
  // Atomic because the handler increments it while the test's thread reads it.
  std::atomic<int> handled_{0};
  int port_ = 0;
  CancelFunc cancel_;
  std::future<Error> serving_;
  std::mutex mu_;
  std::string internalError_;
  Error passedOut_;
};

TEST_F(MiddlewareTest, CodedErrorIsAnsweredByItsRowAndNeverLeaves) {
  HttpResponse r = Send("coded");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(
      Mask(r.body),
      R"({"error":{"detail":"We could not find the requested key.","status":401,)"
      R"("title":"Unauthorized","type":"https://velto.dev/docs/errors/velto/authentication/key_not_found"},)"
      R"("meta":{"requestId":"REQ"}})");
  std::lock_guard lock(mu_);
  // An error that has been answered must not travel further out, or outer steps would treat it as
  // unhandled.
  EXPECT_FALSE(passedOut_) << passedOut_.Text();
  // The internal messages of both layers are joined, outermost first. They are kept for the
  // session and do not appear in the body compared above.
  EXPECT_EQ(internalError_, "verifying: no such key");
  EXPECT_TRUE(lines_.With("api error").empty());
}

TEST_F(MiddlewareTest, ProblemJSONWhenTheCallerAcceptsIt) {
  EXPECT_EQ(Send("coded", "good", {{"Accept", "application/problem+json"}}).Header("content-type"),
            "application/problem+json");
  EXPECT_EQ(Send("coded", "good", {{"Accept", "application/json"}}).Header("content-type"),
            "application/json");
}

TEST_F(MiddlewareTest, UncodedErrorIs500AndLoggedAsApiError) {
  HttpResponse r =
      Send("uncoded", "good", {{"User-Agent", "tests/1"}, {"Referer", "https://r.test/"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      Mask(r.body),
      R"({"error":{"detail":"Oops \u003c1\u003e \u0026 2.","status":500,"title":"Internal Server Error",)"
      R"("type":"https://velto.dev/docs/errors/velto/application/unexpected_error"},)"
      R"("meta":{"requestId":"REQ"}})");
  auto logged = lines_.With("msg=\"api error\"");
  ASSERT_EQ(logged.size(), 1u);
  const std::string& l = logged[0];
  const std::vector<std::string> inOrder = {"error=",
                                            "workspaceId=ws_1",
                                            "requestId=req_",
                                            "code=err:velto:application:unexpected_error",
                                            "publicMessage=",
                                            "http.method=POST",
                                            "http.path=/x",
                                            "http.query=",
                                            "http.host=127.0.0.1:",
                                            "http.user_agent=tests/1",
                                            "http.ip=127.0.0.1",
                                            "http.referer=https://r.test/",
                                            "http.status=500"};
  // Each search starts where the previous part was found, so a part that occurs only earlier in
  // the line fails. A missing part leaves the position alone, and the later parts are still
  // checked.
  size_t at = 0;
  for (const auto& part : inOrder) {
    size_t found = l.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << " in " << l;
    if (found != std::string::npos) at = found;
  }
}

// A code that can't be parsed produces two log records: one for the parse failure and the usual
// one for a 500, which keeps the code as given.
TEST_F(MiddlewareTest, UnparsableCodeIsLoggedAndAnswered500) {
  HttpResponse r = Send("bogus");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("velto/application/unexpected_error"), std::string::npos) << r.body;
  EXPECT_EQ(lines_.With("failed to parse error code").size(), 1u);
  auto logged = lines_.With("msg=\"api error\"");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("code=bogus-code"), std::string::npos) << logged[0];
}

TEST_F(MiddlewareTest, SuccessPassesThrough) {
  HttpResponse r = Send("none");
  EXPECT_EQ(r.status, 204);
  std::lock_guard lock(mu_);
  // The middleware returns before touching the session when there is no error.
  EXPECT_EQ(internalError_, "");
}

// The handler only wraps the context's error. The body has an empty `errors` list because the 408
// row asks for that shape.
TEST_F(MiddlewareTest, DeadlineIsAnswered408) {
  HttpResponse r = Send("wait");
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(
      Mask(r.body),
      R"({"error":{"detail":"Request timeout","errors":[],"status":408,"title":"Request Timeout",)"
      R"("type":"https://velto.dev/docs/errors/user/bad_request/request_timeout"},)"
      R"("meta":{"requestId":"REQ"}})");
}

// Uses the handler outcome that would give 204, so the 401 can only come from authentication. The
// second request shows that the same route runs the handler once the token is accepted.
TEST_F(MiddlewareTest, AuthenticationFailureStopsBeforeTheHandler) {
  HttpResponse r = Send("none", "bad");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(auth_->calls, 1);
  r = Send("none", "good");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(handled_, 1);
}

}  // namespace
}  // namespace velto::api::middleware
