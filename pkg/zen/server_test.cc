// The framework's server over real loopback sockets.
#include "pkg/zen/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/loggertest/loggertest.h"
#include "pkg/zen/zentest/zentest.h"

namespace velto::zen {
namespace {

using httpservertest::RawClient;
using namespace std::chrono_literals;
using loggertest::Lines;
using zentest::Call;
using zentest::Running;

// Content-Length is counted from the body, so "12345" is sent with 5, and Connection: close asks
// the server to end the connection after its answer.
std::string Post(int port, std::string_view path, std::string_view body) {
  return Call(port, "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// Builds a middleware that logs "in" before the next step and "out" after it has returned, so
// nesting shows up as mirrored pairs. The log and the mutex are captured by reference and must
// outlive every request that runs the chain.
Middleware Trace(std::string name, std::vector<std::string>& log, std::mutex& mu) {
  return [name, &log, &mu](HandleFunc next) -> HandleFunc {
    return [name, &log, &mu, next](const Context& ctx, Session& s) {
      {
        // The inner block releases the mutex before next runs. The steps inside, the handler
        // included, lock the same non-recursive mutex and would deadlock if it were still held.
        std::lock_guard lock(mu);
        log.push_back("in " + name);
      }
      Error err = next(ctx, s);
      std::lock_guard lock(mu);
      log.push_back("out " + name);
      return err;
    };
  };
}

// Checks the order in which a chain runs, that the context and the handler's argument name the
// same session, and that each request gets an id of its own.
TEST(ZenServerTest, MiddlewaresRunOutermostFirstAndSeeTheSession) {
  Lines lines;
  // The limit of 8 bytes leaves room for both bodies sent below, "hi" with 2 and "again" with 5.
  auto srv = std::move(*Server::New(Config{.MaxRequestBodySize = 8}));
  std::vector<std::string> log;
  std::mutex mu;
  std::string seenID;
  srv->RegisterRoute({Trace("A", log, mu), Trace("B", log, mu), Trace("C", log, mu)},
                     NewRoute("POST", "/v1/x", [&](const Context& ctx, Session& s) {
                       {
                         std::lock_guard lock(mu);
                         log.push_back("handler");
                         Session* fromCtx = SessionFromContext(ctx);
                         // Compares addresses: the context must carry this very session, not
                         // another one with equal contents.
                         EXPECT_EQ(fromCtx, &s);
                         seenID = s.RequestID();
                       }
                       return s.JSON(200, nlohmann::ordered_json{{"body", s.RequestBody()}});
                     }));
  // An empty method makes RegisterRoute use the path alone as the pattern. The empty middleware
  // list leaves only the step that checks InitError around the route.
  srv->RegisterRoute({}, NewRoute("", "/any", [](const Context&, Session& s) {
                       return s.Plain(200, s.Request().Method);
                     }));
  EXPECT_TRUE(lines.Has("msg=registering method=POST path=/v1/x"));
  // Declared after the server, the log and the mutex, so it is destroyed before the things its
  // routes refer to.
  Running run(*srv);
  std::string got = Post(run.port(), "/v1/x", "hi");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n{\"body\":\"hi\"}"), std::string::npos) << got;
  EXPECT_EQ(log, (std::vector<std::string>{"in A", "in B", "in C", "handler", "out C", "out B",
                                           "out A"}));
  EXPECT_TRUE(seenID.starts_with("req_"));
  // Copied because the handler overwrites seenID on the next request. The session may be a reused
  // one, so Init has to replace the id.
  std::string first = seenID;
  Post(run.port(), "/v1/x", "again");
  EXPECT_NE(seenID, first);

  // A path-only route takes every method.
  EXPECT_NE(Call(run.port(), "DELETE /any HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                .find("\r\n\r\nDELETE"),
            std::string::npos);
}

TEST(ZenServerTest, UnmatchedRequestsNeverReachTheFramework) {
  auto srv = std::move(*Server::New(Config{}));
  // Atomic because the middleware runs on a thread of the HTTP server while the test thread reads
  // the count.
  std::atomic<int> calls = 0;  // requests that passed the middleware
  auto count = [&](HandleFunc next) -> HandleFunc {
    return [&calls, next](const Context& ctx, Session& s) {
      ++calls;
      return next(ctx, s);
    };
  };
  srv->RegisterRoute({count}, NewRoute("GET", "/only-get", [](const Context&, Session& s) {
                       return s.Plain(200, "ok");
                     }));
  Running run(*srv);
  std::string nf =
      Call(run.port(), "GET /missing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(nf.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_NE(nf.find("\r\n\r\n404 page not found\n"), std::string::npos);
  std::string na =
      Call(run.port(),
           "POST /only-get HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(na.find("HTTP/1.1 405"), std::string::npos);
  // HEAD is listed although only GET was registered, since a GET pattern answers HEAD as well; the
  // HEAD request below relies on that.
  EXPECT_NE(na.find("Allow: GET, HEAD\r\n"), std::string::npos);
  // The multiplexer answered both the 404 and the 405 itself, so HandleRequest and the chain never
  // ran.
  EXPECT_EQ(calls, 0);
  std::string head =
      Call(run.port(), "HEAD /only-get HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  // Skips the 4 bytes of the blank line that ends the headers. The length of "ok" is announced as
  // 2, yet no body follows a HEAD answer.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  EXPECT_EQ(calls, 1);
}

// A body over the limit must pass through the middlewares as an error, so that they can answer it,
// while the route itself stays untouched.
TEST(ZenServerTest, InitFailureReachesTheChainAndSkipsTheRoute) {
  Lines lines;
  auto srv = std::move(*Server::New(Config{.MaxRequestBodySize = 4}));
  bool routeRan = false;
  Error chainSaw;
  // Turns the error of the inner step into an answer and then returns the result of sending it.
  // Passing the original error on would make HandleRequest drop the connection.
  auto answer = [&](HandleFunc next) -> HandleFunc {
    return [&, next](const Context& ctx, Session& s) {
      chainSaw = next(ctx, s);
      if (chainSaw)
        return s.JSON(400, nlohmann::ordered_json{{"detail", fault::UserFacingMessage(chainSaw)}});
      return Error();
    };
  };
  srv->RegisterRoute({answer}, NewRoute("POST", "/up", [&](const Context&, Session& s) {
                       routeRan = true;
                       return s.Plain(200, "ok");
                     }));
  Running run(*srv);
  // Five bytes against a limit of 4: Init fails, HandleRequest logs it and still runs the chain,
  // and the innermost step returns InitError in place of calling the route.
  std::string got = Post(run.port(), "/up", "12345");
  EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << got;
  EXPECT_NE(got.find("maximum allowed size of 4 bytes"), std::string::npos) << got;
  EXPECT_FALSE(routeRan);
  EXPECT_EQ(fault::GetCode(chainSaw).value_or(""), "err:user:bad_request:request_body_too_large");
  EXPECT_TRUE(lines.Has("msg=\"failed to init session\""));
  // Exactly 4 bytes are within the limit, as only a longer body is refused. The request also shows
  // that the earlier failure does not stick to a session used again.
  EXPECT_NE(Post(run.port(), "/up", "1234").find("\r\n\r\nok"), std::string::npos);
}

TEST(ZenServerTest, AnErrorLeavingTheChainDropsTheConnection) {
  Lines lines;
  auto srv = std::move(*Server::New(Config{}));
  srv->RegisterRoute({}, NewRoute("GET", "/fail", [](const Context&, Session&) {
                       return errors::New("nobody answered");
                     }));
  srv->RegisterRoute(
      {}, NewRoute("GET", "/ok", [](const Context&, Session& s) { return s.Plain(200, "ok"); }));
  Running run(*srv);
  // The request does not ask for the connection to be closed, so the empty result comes from the
  // server dropping it without an answer.
  EXPECT_EQ(Call(run.port(), "GET /fail HTTP/1.1\r\nHost: t\r\n\r\n"), "");
  // The dropped connection must leave the server able to serve others.
  EXPECT_NE(Call(run.port(), "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").find("ok"),
            std::string::npos);
}

// Walks one server through its life: a refused second Serve, a cancelled context with a request
// still running, the drain, a repeated Shutdown and a late Serve. Two promises hold the slow
// request at a known point, so the order does not depend on timing.
TEST(ZenServerTest, ServeFollowsItsContextAndRefusesASecondServe) {
  Lines lines;
  auto srv = std::move(*Server::New(Config{}));
  std::promise<void> started;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  srv->RegisterRoute({}, NewRoute("GET", "/slow", [&](const Context&, Session& s) {
                       // A promise can be set once, so this route may be requested only once in
                       // the test.
                       started.set_value();
                       releaseF.wait();
                       return s.Plain(200, "done");
                     }));
  auto run = std::make_unique<Running>(*srv);
  // Serve logs this line after it has set isListening_, so waiting for it makes sure that the next
  // Serve is the second one.
  ASSERT_TRUE(lines.WaitFor("msg=listening srv=http addr=127.0.0.1:")) << lines.All();
  auto ln = Listener::Listen("127.0.0.1:0");
  EXPECT_FALSE(srv->Serve(Context(), std::move(*ln)));
  EXPECT_TRUE(lines.Has("level=WARN") && lines.Has("msg=\"already listening\""));

  RawClient c(run->port());
  c.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // The handler must be running before the context is cancelled; otherwise the shutdown could find
  // no active request and have nothing to drain.
  started.get_future().wait();
  // The first call fetches the cancel function and the second one invokes it.
  run->cancel()();
  ASSERT_TRUE(lines.WaitFor("shutting down server due to context cancellation"));
  // Serve joins the watcher, whose Shutdown waits for the blocked handler, so the future cannot be
  // ready yet.
  EXPECT_EQ(run->done().wait_for(100ms), std::future_status::timeout);  // draining
  release.set_value();
  EXPECT_NE(c.ReadAll().find("done"), std::string::npos);
  // The 20 s bound is shorter than the watcher's 30 s deadline, so passing means that the drain
  // finished and not that the deadline cut it off.
  ASSERT_EQ(run->done().wait_for(20s), std::future_status::ready);
  // Serve turns ErrServerClosed into an empty error, so an orderly stop does not look like a
  // failure.
  EXPECT_FALSE(run->done().get());
  EXPECT_FALSE(srv->Shutdown(Context()));  // again, from outside
  run.reset();
  // After a shutdown the server does not serve again, and says nothing is wrong.
  auto ln2 = Listener::Listen("127.0.0.1:0");
  // Shutdown cleared isListening_, so this call gets past the "already listening" check and
  // reaches the HTTP server.
  EXPECT_FALSE(srv->Serve(Context(), std::move(*ln2)));
}

// Keys a and b are separate objects with equal type and name and must find the same value; a
// different name or a different value type must not.
TEST(ZenServerTest, ContextKeysCompareByTypeAndName) {
  ContextKey<std::string> a("tenant");
  ContextKey<std::string> b("tenant");
  ContextKey<std::string> other("region");
  ContextKey<int> typed("tenant");
  Context ctx = a.WithValue(Context(), "acme");
  EXPECT_EQ(b.FromContext(ctx), std::make_pair(std::string("acme"), true));
  EXPECT_FALSE(other.FromContext(ctx).second);
  EXPECT_FALSE(typed.FromContext(ctx).second);
  EXPECT_EQ(SessionFromContext(ctx), nullptr);
}

}  // namespace
}  // namespace velto::zen
