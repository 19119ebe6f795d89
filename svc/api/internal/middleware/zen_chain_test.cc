// The framework's generic middlewares over real loopback sockets, in the order the API chains
// them, over the API's document and with its answers.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/codes/codes.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/loggertest/loggertest.h"
#include "pkg/logger/test_support.h"
#include "pkg/otel/log_bridge.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"
#include "pkg/prometheus/lazy/registry.h"
#include "pkg/zen/http_group.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/server.h"
#include "pkg/zen/zentest/zentest.h"
#include "svc/api/internal/middleware/answers.h"
#include "svc/api/internal/middleware/middleware.h"
#include "svc/api/openapi/document.h"

namespace velto::zen {
namespace {

using httpservertest::RawClient;
using namespace std::chrono_literals;
using loggertest::Lines;
using zentest::Call;
using zentest::Running;

// Writes the request as raw text, so the tests control each header. The caller's headers are
// placed directly before Content-Length, so each of them must end with its own \r\n. The fixed
// Host and User-Agent are the values that the log checks look for, and Connection: close asks the
// server to end the connection after its answer.
std::string Post(int port, std::string_view path, std::string_view body,
                 std::string_view headers = "") {
  return Call(port, "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: api.test\r\nConnection: close\r\nUser-Agent: ua/1\r\n" +
                        std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body));
}

// Returns what follows the first blank line: "HTTP/1.1 200 OK\r\n\r\n{}" gives "{}". An answer
// without a blank line gives an empty string.
std::string BodyOf(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

// WithValidation is given a reference to this object, so it must outlive the servers that use it;
// as a function's static it lasts until the program ends.
const validation::Validator& TheValidator() {
  static const std::unique_ptr<validation::Validator> v =
      std::move(*validation::New(openapi::Document()));
  return *v;
}

// Reads the registry that GetRegistry returns and not one belonging to a server, so the checks on
// this text pick out their own requests by the path label.
std::string MetricsText() { return lazy::GetRegistry().Text(); }

// The log records the telemetry exporter would send, kept.
class KeptLogs final : public otel::LogProcessor {
 public:
  // Accepts every severity, so the logger in front of it has no reason to hold records back.
  bool Enabled(int) const override { return true; }
  // Takes the record over by moving it, which keeps its texts readable after the request that
  // produced them has finished.
  void OnEmit(otel::LogRecordData&& r) override {
    std::lock_guard lock(mu_);
    kept_.push_back(std::move(r));
  }
  // Records go straight into the vector, so there is nothing to flush here or at shutdown; a
  // default Error stands for success.
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  // Hands the records over and leaves the store empty in one step under the lock. A second call
  // returns just what arrived since the first.
  std::vector<otel::LogRecordData> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, {});
  }

 private:
  // Guards kept_, which is filled by whichever thread logs and emptied by the test's thread.
  std::mutex mu_;
  std::vector<otel::LogRecordData> kept_;
};

// The API's default chain without its error handling, around `handler`.
std::vector<Middleware> DefaultChain() {
  // The first entry is the outermost. Recovery has to enclose the rest to answer a panic from
  // them. Observability and logging stand outside validation, so that a rejected request is still
  // counted and logged, and validation comes last, so that a rejected request does not reach the
  // route.
  return {WithPanicRecovery(api::middleware::WriteProblem), WithObservability(),
          WithLogging(SkipPaths("/_velto/internal/", "/health/")), WithTimeout(60s),
          WithValidation(TheValidator(), api::middleware::WriteRejection)};
}

TEST(Middleware, ValidationAnswersBeforeTheRouteAndIsLoggedAndCounted) {
  Lines lines;
  tracingtest::Recorder recorder;
  auto srv = std::move(*Server::New(Config{}));
  // Atomic because the handler runs on a thread of the server while the test reads the count.
  std::atomic<int> routeRuns{0};
  srv->RegisterRoute(DefaultChain(),
                     NewRoute("POST", "/v1/deploy.getDeployment", [&](const Context&, Session& s) {
                       routeRuns++;
                       return s.JSON(200, nlohmann::ordered_json{{"ok", true}});
                     }));
  Running run(*srv);

  std::string ok = Post(run.port(), "/v1/deploy.getDeployment", R"({"deploymentId":"d_1"})",
                        "Content-Type: application/json\r\nAuthorization: Bearer velto_k\r\n");
  EXPECT_NE(ok.find("HTTP/1.1 200 OK"), std::string::npos) << ok;
  EXPECT_EQ(routeRuns.load(), 1);

  // Sent without an Authorization header as well, yet the answer names the pattern: the failure in
  // the body takes precedence over the missing key.
  std::string bad = Post(run.port(), "/v1/deploy.getDeployment", R"({"deploymentId":"dep_1"})",
                         "Content-Type: application/json\r\n");
  EXPECT_NE(bad.find("HTTP/1.1 400 Bad Request"), std::string::npos) << bad;
  EXPECT_NE(bad.find("Content-Type: application/json\r\n"), std::string::npos) << bad;
  // Still one from the request before, so the rejected one was answered ahead of the route.
  EXPECT_EQ(routeRuns.load(), 1);
  auto body = nlohmann::ordered_json::parse(BodyOf(bad));
  EXPECT_EQ(body["error"]["detail"],
            "POST request body for '/v1/deploy.getDeployment' failed to validate schema");
  EXPECT_EQ(body["error"]["errors"][0]["location"], "/properties/deploymentId/pattern");
  // The id is made anew for each request. Taking it from the answer lets the checks below prove
  // that the log line belongs to the same request.
  const std::string requestId = body["meta"]["requestId"];
  EXPECT_TRUE(requestId.starts_with("req_")) << requestId;

  // One wide event per request, the failed validation with status 400 and no error.
  auto events = lines.With("msg=\"POST /v1/deploy.getDeployment\"");
  // The first event is the accepted request and the second the rejected one, in the order of the
  // two calls. The ASSERT protects the index 1 used below.
  ASSERT_EQ(events.size(), 2u) << lines.All();
  EXPECT_NE(events[1].find("level=INFO"), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("http.status_code=400"), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("http.request_id=" + requestId), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("http.host=api.test"), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("http.user_agent=ua/1"), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("http.ip_address=127.0.0.1"), std::string::npos) << events[1];

  const std::string text = MetricsText();
  EXPECT_NE(
      text.find(
          R"(velto_http_requests_total{method="POST",path="/v1/deploy.getDeployment",status="400"} 1)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"(velto_http_requests_total{method="POST",path="/v1/deploy.getDeployment",status="200"} 1)"),
      std::string::npos);
  // The sum is the length of the one rejected body: {"deploymentId":"dep_1"} has 24 bytes. A
  // second request with the same labels would change it.
  EXPECT_NE(
      text.find(
          R"(velto_http_request_body_size_bytes_sum{method="POST",path="/v1/deploy.getDeployment",status="400"} 24)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"(velto_http_request_latency_seconds_count{method="POST",path="/v1/deploy.getDeployment",status="400"} 1)"),
      std::string::npos);
  // Looks at the whole text and not at one path: a failed validation counts as an answered request
  // with status 400 and must not appear among the errors.
  EXPECT_EQ(text.find("velto_http_requests_errors_total"), std::string::npos);

  int requestSpans = 0;
  for (const auto& span : recorder.Ended()) {
    // The recorder also keeps spans opened inside the request, such as the validator's own, so the
    // request spans are picked by name.
    if (span.name != "POST /v1/deploy.getDeployment") continue;
    ++requestSpans;
    EXPECT_EQ(span.status, tracing::StatusCode::kUnset);
    EXPECT_TRUE(span.Attr("request_id").has_value());
  }
  EXPECT_EQ(requestSpans, 2);
}

// The route finds the document the validator checked on the session, for its binder to read:
// the body is parsed once a request.
TEST(Middleware, ValidationKeepsItsParseForTheRoute) {
  auto srv = std::move(*Server::New(Config{}));
  // Carries what the handler saw from the server's thread to the test. A promise can be set once,
  // so the route must be called once.
  std::promise<std::pair<bool, std::string>> seen;
  srv->RegisterRoute(DefaultChain(),
                     NewRoute("POST", "/v1/deploy.getDeployment", [&](const Context&, Session& s) {
                       const auto& parsed = s.ParsedBody();
                       // Two things can be missing: the optional is empty if nothing was parsed,
                       // and the Result inside it holds an error if the parse failed. Both are
                       // checked before the document is read.
                       if (!parsed || !parsed->ok()) {
                         seen.set_value({false, ""});
                       } else {
                         auto id = (*parsed)->Root().Find("deploymentId");
                         seen.set_value({true, id ? id->String() : ""});
                       }
                       return s.JSON(200, nlohmann::ordered_json{{"ok", true}});
                     }));
  Running run(*srv);
  std::string ok = Post(run.port(), "/v1/deploy.getDeployment", R"({"deploymentId":"d_1"})",
                        "Content-Type: application/json\r\nAuthorization: Bearer velto_k\r\n");
  EXPECT_NE(ok.find("HTTP/1.1 200 OK"), std::string::npos) << ok;
  // Waits until the handler has set the promise, so the pair can be read here without a lock.
  auto [kept, bound] = seen.get_future().get();
  EXPECT_TRUE(kept);
  EXPECT_EQ(bound, "d_1");
}

TEST(Middleware, LoggingRedactsSecretsAndSkipsPrefixes) {
  Lines lines;
  auto srv = std::move(*Server::New(Config{}));
  // The answer carries a secret too, under the name plaintext, so one request tests the redaction
  // of both bodies.
  auto echo = [](const Context&, Session& s) {
    return s.JSON(200, nlohmann::ordered_json{{"plaintext", "velto_issued_secret"}, {"id", 1}});
  };
  srv->RegisterRoute({WithLogging(SkipPaths("/_velto/internal/", "/health/"))},
                     NewRoute("POST", "/v1/keys", echo));
  // The same skip list as on the other route; here the path begins with /health/, so its request
  // must leave no event.
  srv->RegisterRoute({WithLogging(SkipPaths("/_velto/internal/", "/health/"))},
                     NewRoute("POST", "/health/live", echo));
  Running run(*srv);

  Post(run.port(), "/v1/keys",
       R"({"name":"ci","key":"velto_sent_secret","apiKey":"shown","KEY":"shown2","n":{"key":5}})",
       "Authorization: Bearer velto_presented_key\r\n");
  // The string under key is replaced, while apiKey, KEY and the nested key with the value 5 stay
  // as sent. The names are thus matched whole and with their case.
  auto events = lines.With("msg=\"POST /v1/keys\"");
  ASSERT_EQ(events.size(), 1u) << lines.All();
  const std::string& e = events[0];
  EXPECT_EQ(e.find("velto_sent_secret"), std::string::npos) << e;
  EXPECT_EQ(e.find("velto_issued_secret"), std::string::npos) << e;
  // Searches all the captured lines, not just this event, because the presented key must not reach
  // the log by another way either.
  EXPECT_EQ(lines.All().find("velto_presented_key"), std::string::npos);
  EXPECT_NE(e.find("[REDACTED]"), std::string::npos) << e;
  EXPECT_NE(e.find("shown"), std::string::npos) << e;
  EXPECT_NE(e.find("shown2"), std::string::npos) << e;
  // A redacted member is written anew, which puts a space after its colon; the members around it
  // keep their original spelling. The backslashes come from the text line, which quotes the body
  // as one value.
  EXPECT_NE(e.find(R"( http.request_body="{\"name\":\"ci\",\"key\": \"[REDACTED]\",)"
                   R"(\"apiKey\":\"shown\",\"KEY\":\"shown2\",\"n\":{\"key\":5}}" )"),
            std::string::npos)
      << e;

  // A client that cut its body inside the secret: the rest of the body is the secret.
  Post(run.port(), "/v1/keys", R"({"name":"ci","key":"velto_cut_secr)");
  events = lines.With("msg=\"POST /v1/keys\"");
  // The captured lines add up over the test, so the second request is expected at index 1 and the
  // third at index 2.
  ASSERT_EQ(events.size(), 2u) << lines.All();
  EXPECT_EQ(events[1].find("velto_cut_secr"), std::string::npos) << events[1];
  // The result ends right after the redacted value, without a closing brace: once the string is
  // found to have no end, the rest of the text is dropped with it.
  EXPECT_NE(events[1].find(R"( http.request_body="{\"name\":\"ci\",\"key\": \"[REDACTED]\"" )"),
            std::string::npos)
      << events[1];

  // The member's name written with escapes: the same member to the JSON reader that the
  // route is, and so to the redaction.
  Post(run.port(), "/v1/keys",
       R"({"deploymentId":"d_1","k\u0065y":"velto_escaped_secret","plain\u0074ext":"p1"})");
  events = lines.With("msg=\"POST /v1/keys\"");
  ASSERT_EQ(events.size(), 3u) << lines.All();
  EXPECT_EQ(events[2].find("velto_escaped_secret"), std::string::npos) << events[2];
  EXPECT_NE(
      events[2].find(R"( http.request_body="{\"deploymentId\":\"d_1\",\"key\": \"[REDACTED]\",)"
                     R"(\"plaintext\": \"[REDACTED]\"}" )"),
      std::string::npos)
      << events[2];

  Post(run.port(), "/health/live", "{}");
  EXPECT_TRUE(lines.With("msg=\"POST /health/live\"").empty()) << lines.All();
}

// A handler beside the text line (where the telemetry exporter sits) gets the request's
// `http` group as ordinary members, in the line's order, that it may keep after the request.
TEST(Middleware, LoggingHandsOtherHandlersTheHttpGroupToKeep) {
  Lines lines;
  // Keeps the records it receives as structured values, where the text handler turns them into a
  // line.
  auto keeper = std::make_shared<logger::RecordingHandler>(logger::Level::kDebug);
  logger::AddHandler(keeper);
  auto srv = std::move(*Server::New(Config{}));
  // WithLogging without a skip list here, so the event is written whatever the path is.
  srv->RegisterRoute({WithLogging()}, NewRoute("POST", "/v1/keys", [](const Context&, Session& s) {
                       return s.JSON(201, nlohmann::ordered_json{{"key", "velto_issued"}});
                     }));
  {
    Running run(*srv);
    Post(run.port(), "/v1/keys", R"({"key":"velto_sent","name":"a b"})");
  }  // the server and its sessions are gone

  auto text = lines.With("msg=\"POST /v1/keys\"");
  ASSERT_EQ(text.size(), 1u) << lines.All();
  std::optional<logger::Value> http;  // a copy of the kept copy
  for (const auto& k : keeper->kept()) {
    if (k.message != "POST /v1/keys") continue;
    for (const auto& a : k.attrs) {
      // Copied out of the handler's record, and read after the server has stopped, so a value that
      // still pointed into the session would show here.
      if (a.key == "http") http = a.value;
    }
  }
  ASSERT_TRUE(http.has_value());
  ASSERT_EQ(http->kind(), logger::Value::Kind::kGroup);
  std::vector<std::string> keys;
  // Rebuilds the start of the text line from the group, as in " http.method=POST
  // http.path=/v1/keys". The status is left out because it is not a string, and the bodies because
  // the line writes them quoted.
  std::string fields;
  for (const auto& m : http->group()) {
    keys.push_back(m.key);
    if (m.value.kind() == logger::Value::Kind::kString && m.key.find("body") == std::string::npos)
      fields += " http." + m.key + "=" + m.value.string();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "request_id", "host", "user_agent",
                                            "ip_address", "status_code", "request_body",
                                            "response_body"}));
  // Finding the rebuilt text in one piece, followed by the status, shows that the line has the
  // same members with the same values in the same order.
  EXPECT_NE(text[0].find(fields + " http.status_code=201 "), std::string::npos) << fields << "\n"
                                                                                << text[0];
  // The indexes 6, 7 and 8 are those of status_code, request_body and response_body in the list of
  // keys checked above.
  EXPECT_EQ(http->group()[6].value.int64(), 201);
  // The group holds the body without the backslashes of the text line, but already redacted: the
  // secret is removed before the handlers get the record.
  EXPECT_EQ(http->group()[7].value.string(), R"({"key": "[REDACTED]","name":"a b"})");
  EXPECT_EQ(http->group()[8].value.string(), R"({"key": "[REDACTED]"})");
}

// The panic passes through logging and observability before recovery answers it. The test fixes
// what each of them still does on that way out: an event without request fields, an ended span,
// and no request metrics.
TEST(Middleware, PanicIsAnswered500CountedAndLeavesNoMetrics) {
  Lines lines;
  tracingtest::Recorder recorder;
  auto srv = std::move(*Server::New(Config{}));
  srv->RegisterRoute(
      {WithPanicRecovery(api::middleware::WriteProblem), WithObservability(), WithLogging()},
      NewRoute("GET", "/v1/panics", [](const Context&, Session&) -> Error { Panic("boom"); }));
  Running run(*srv);

  std::string got =
      Call(run.port(), "GET /v1/panics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 500"), std::string::npos) << got;
  auto body = nlohmann::ordered_json::parse(BodyOf(got));
  // Read from the answer and then put back into the expected text, so that the whole body can be
  // compared although the id differs on each run.
  const std::string requestId = body["meta"]["requestId"];
  EXPECT_EQ(BodyOf(got),
            R"({"error":{"detail":"An unexpected error occurred while processing your request.",)"
            R"("status":500,"title":"Internal Server Error","type":")" +
                codes::App.Internal.UnexpectedError.DocsURL() + R"("},"meta":{"requestId":")" +
                requestId + R"("}})");

  auto panics = lines.With("msg=\"panic recovered\"");
  ASSERT_EQ(panics.size(), 1u) << lines.All();
  EXPECT_NE(panics[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(panics[0].find("boom"), std::string::npos);
  // The same id in the answer and in the log line is what links a client's report to the recorded
  // panic.
  EXPECT_NE(panics[0].find("requestId=" + requestId), std::string::npos);
  EXPECT_NE(panics[0].find("method=GET path=/v1/panics stack="), std::string::npos) << panics[0];

  auto events = lines.With("msg=\"GET /v1/panics\"");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("level=INFO"), std::string::npos) << events[0];
  // The request's event is still written, at INFO, but without the http fields.
  EXPECT_EQ(events[0].find("http."), std::string::npos) << events[0];

  const std::string text = MetricsText();
  EXPECT_NE(text.find(R"(velto_internal_panics_total{caller="",path="/v1/panics"} 1)"),
            std::string::npos)
      << text;
  // The pattern has a status label directly after the path, as the request metrics do and the
  // panic counter above does not, so it finds a request that was counted.
  EXPECT_EQ(text.find(R"(path="/v1/panics",status)"), std::string::npos) << text;

  bool spanEnded = false;
  for (const auto& span : recorder.Ended()) spanEnded = spanEnded || span.name == "GET /v1/panics";
  EXPECT_TRUE(spanEnded);
}

TEST(Middleware, AnErrorThatReachesLoggingAndObservabilityIsRecordedNotAnswered) {
  Lines lines;
  tracingtest::Recorder recorder;
  auto srv = std::move(*Server::New(Config{}));
  // Has neither recovery nor error handling, so the handler's error leaves the chain with no
  // answer written.
  srv->RegisterRoute({WithObservability(), WithLogging()},
                     NewRoute("GET", "/v1/unanswered", [](const Context&, Session&) {
                       return errors::New("could not write the answer");
                     }));
  Running run(*srv);
  // Nobody answers: the connection is dropped.
  EXPECT_EQ(Call(run.port(), "GET /v1/unanswered HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"),
            "");

  // The event takes the message "error" in place of the method and path, so it has to be searched
  // for by that message.
  auto events = lines.With("msg=error");
  ASSERT_EQ(events.size(), 1u) << lines.All();
  EXPECT_NE(events[0].find("level=ERROR"), std::string::npos) << events[0];
  // Zero stands for a request for which no status was written; the metric below uses the same
  // value as its label.
  EXPECT_NE(events[0].find("http.status_code=0"), std::string::npos) << events[0];

  EXPECT_NE(MetricsText().find(
                R"(velto_http_requests_total{method="GET",path="/v1/unanswered",status="0"} 1)"),
            std::string::npos);
  bool failed = false;
  for (const auto& span : recorder.Ended()) {
    failed =
        failed || (span.name == "GET /v1/unanswered" && span.status == tracing::StatusCode::kError);
  }
  EXPECT_TRUE(failed);
}

// Keeps the error that comes out of the steps inside, and answers 200 itself.
Middleware Capture(std::promise<Error>& seen) {
  return [&seen](HandleFunc next) -> HandleFunc {
    return [&seen, next](const Context& ctx, Session& s) {
      Error err = next(ctx, s);
      seen.set_value(err);
      // Answering here ends the matter: the error is not returned further out, and the client gets
      // a normal 200.
      return s.Plain(200, "captured");
    };
  };
}

// Gives "none" for an error without a code, so that a comparison fails with a readable text in
// place of reading an empty optional.
std::string CodeOf(const Error& err) { return fault::GetCode(err).value_or("none"); }

// One route for each outcome of WithTimeout: a deadline that caused an error, a deadline that
// passed without one, a client that left, and an upgrade that gets no deadline.
TEST(Middleware, TimeoutLabelsDeadlinesAndClientsThatLeft) {
  Lines lines;
  auto srv = std::move(*Server::New(Config{}));
  std::promise<Error> waited, ignored, gone, upgraded;
  // Returns when the context ends, for whichever reason, and wraps that reason. WithTimeout can
  // then tell a passed deadline from a cancelled request by the cause inside the error.
  auto waitForContext = [](const Context& ctx, Session&) -> Error {
    ctx.Wait();
    return errors::Wrap(ctx.Err(), "waiting for the database");
  };
  srv->RegisterRoute({Capture(waited), WithTimeout(50ms)},
                     NewRoute("GET", "/wait", waitForContext));
  // The label is tied to the handler's error and not to the clock: with no error returned, there
  // is nothing to relabel even though the deadline has passed.
  srv->RegisterRoute({Capture(ignored), WithTimeout(50ms)},
                     NewRoute("GET", "/ignore", [](const Context& ctx, Session&) -> Error {
                       ctx.Wait();  // past the deadline, yet nothing failed
                       return Error();
                     }));
  // Set once the handler is running. Without it the connection could be reset before the server
  // had started the request, and no error would be captured.
  std::promise<void> goneStarted;
  // The limit of 60 s is longer than the 30 s that the test waits below, so a result within that
  // time comes from the client leaving and not from the deadline.
  srv->RegisterRoute({Capture(gone), WithTimeout(60s)},
                     NewRoute("GET", "/gone", [&](const Context& ctx, Session& s) -> Error {
                       goneStarted.set_value();
                       return waitForContext(ctx, s);
                     }));
  // With a limit of 1 ms a deadline would be plainly visible, but an upgraded connection lives on
  // after its request, and the handler must find none set.
  srv->RegisterRoute({Capture(upgraded), WithTimeout(1ms)},
                     NewRoute("GET", "/ws", [](const Context& ctx, Session&) -> Error {
                       if (ctx.Deadline().has_value()) return errors::New("deadline on an upgrade");
                       return Error();
                     }));
  Running run(*srv);

  Call(run.port(), "GET /wait HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  Error err = waited.get_future().get();
  EXPECT_EQ(CodeOf(err), codes::User.BadRequest.RequestTimeout.URN());
  EXPECT_EQ(fault::UserFacingMessage(err), "Request timeout");

  Call(run.port(), "GET /ignore HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(ignored.get_future().get());

  {
    RawClient c(run.port());
    c.Send("GET /gone HTTP/1.1\r\nHost: t\r\n\r\n");
    goneStarted.get_future().wait();
    c.Reset();  // the client goes away before the answer (a FIN alone would still be answered)
  }
  auto goneF = gone.get_future();
  // A bounded wait, so that a cancellation that does not arrive is reported as a failure.
  ASSERT_EQ(goneF.wait_for(30s), std::future_status::ready);
  err = goneF.get();
  EXPECT_EQ(CodeOf(err), codes::User.BadRequest.ClientClosedRequest.URN());
  EXPECT_EQ(fault::UserFacingMessage(err), "Client closed request");
  EXPECT_EQ(fault::InternalMessage(err),
            "The client closed the connection before the request completed");
  // The label is put around the cause and does not replace it: code further out can still
  // recognise the cancellation.
  EXPECT_TRUE(errors::Is(err, Canceled()));

  RawClient ws(run.port());
  // Connection lists two tokens, so the upgrade is recognised only if the header is read as a list
  // and not compared whole.
  ws.Send(
      "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: keep-alive, "
      "Upgrade\r\n\r\n");
  EXPECT_FALSE(upgraded.get_future().get());
}

// A handler waiting on something that never answers gets its deadline before the connection's
// write deadline, so the time-out answer of the API reaches the client.
TEST(Middleware, TheHandlerDeadlineLeavesTimeToAnswer) {
  Lines lines;
  // The write timeout of 3 s is far shorter than the 60 s given to WithTimeout, so the handler's
  // deadline has to come from the connection.
  auto srv = std::move(*Server::New(Config{.WriteTimeout = 3s}));
  std::promise<std::pair<SteadyTime, SteadyTime>> seen;  // the handler's and the write deadline
  // Error handling stands outside the timeout, to turn its labelled error into an answer, and
  // inside logging and observability, which then record the 408 that was written.
  srv->RegisterRoute(
      {WithPanicRecovery(api::middleware::WriteProblem), WithObservability(), WithLogging(),
       api::middleware::WithErrorHandling(), WithTimeout(60s)},
      NewRoute("POST", "/v1/hangs", [&](const Context& ctx, Session& s) -> Error {
        // A missing deadline becomes the largest time, so it fails the comparison below and does
        // not throw in the handler.
        seen.set_value({ctx.Deadline().value_or(SteadyTime::max()), s.Request().WriteDeadline()});
        ctx.Wait();
        return errors::Wrap(ctx.Err(), "waiting for the control plane");
      }));
  Running run(*srv);

  std::string got = Post(run.port(), "/v1/hangs", "{}");
  EXPECT_NE(got.find("HTTP/1.1 408 Request Timeout"), std::string::npos) << got;
  auto body = nlohmann::ordered_json::parse(BodyOf(got));
  EXPECT_EQ(body["error"]["detail"], "Request timeout");
  EXPECT_EQ(body["error"]["type"], codes::User.BadRequest.RequestTimeout.DocsURL());
  auto [handlerDeadline, writeDeadline] = seen.get_future().get();
  // An exact comparison works because one value is derived from the other: with 3 s allowed for
  // writing, the handler is stopped one margin before that moment, and the rest is left for the
  // answer.
  EXPECT_EQ(handlerDeadline, writeDeadline - kWriteDeadlineMargin);

  auto events = lines.With("http.path=/v1/hangs");
  ASSERT_EQ(events.size(), 1u) << lines.All();
  EXPECT_NE(events[0].find("http.status_code=408"), std::string::npos) << events[0];
  EXPECT_NE(MetricsText().find(
                R"(velto_http_requests_total{method="POST",path="/v1/hangs",status="408"} 1)"),
            std::string::npos);
}

// A handler that ignores its deadline and answers after the connection's write deadline
// answers nobody: the request is logged and counted as a failure, not with the handler's
// status.
TEST(Middleware, AnAnswerPastTheWriteDeadlineIsRecordedAsNotDelivered) {
  Lines lines;
  tracingtest::Recorder recorder;
  auto srv = std::move(*Server::New(Config{.WriteTimeout = 1s}));
  srv->RegisterRoute({WithPanicRecovery(api::middleware::WriteProblem), WithObservability(),
                      WithLogging(), api::middleware::WithErrorHandling(), WithTimeout(60s)},
                     NewRoute("POST", "/v1/late", [](const Context&, Session& s) -> Error {
                       // Reads the clock and not the context, so the handler goes on past its own
                       // deadline and leaves the loop only when the write deadline is behind it.
                       while (std::chrono::steady_clock::now() < s.Request().WriteDeadline()) {
                         std::this_thread::sleep_for(20ms);
                       }
                       return s.JSON(201, nlohmann::ordered_json{{"created", true}});
                     }));
  Running run(*srv);

  // The client gets no bytes at all, not even a status line.
  EXPECT_EQ(Post(run.port(), "/v1/late", "{}"), "");

  auto events = lines.With("http.path=/v1/late");
  ASSERT_EQ(events.size(), 1u) << lines.All();
  const std::string& e = events[0];
  EXPECT_NE(e.find("level=ERROR"), std::string::npos) << e;
  EXPECT_NE(e.find("answer not delivered: the connection's write deadline passed"),
            std::string::npos)
      << e;
  // The space after the zero closes the number. The status 201 that the handler chose must not be
  // logged, since nobody received it.
  EXPECT_NE(e.find("http.status_code=0 "), std::string::npos) << e;
  const std::string text = MetricsText();
  // The metric has a label of its own for this case, which keeps it apart from the "0" of a
  // request that nobody answered.
  EXPECT_NE(
      text.find(
          R"(velto_http_requests_total{method="POST",path="/v1/late",status="undelivered"} 1)"),
      std::string::npos)
      << text;
  // Narrowed to this path: the handler's 201 must not be counted beside the undelivered answer.
  EXPECT_EQ(text.find(R"(path="/v1/late",status="201")"), std::string::npos) << text;
  bool failed = false;
  for (const auto& span : recorder.Ended()) {
    failed = failed || (span.name == "POST /v1/late" && span.status == tracing::StatusCode::kError);
  }
  EXPECT_TRUE(failed);
}

// Bodies a caller makes as long as they like are cut in the log line, after their secrets are
// redacted, and the telemetry exporter gets the same cut texts.
TEST(Middleware, LoggedBodiesAreCutAfterRedaction) {
  Lines lines;
  auto exported = std::make_shared<KeptLogs>();
  // Added beside the text handler, so the same record reaches the line and the exporter's side,
  // and the two can be compared below.
  logger::AddHandler(std::make_shared<otel::LogBridge>(
      std::make_shared<otel::LoggerProvider>(otel::Resource{}, exported),
      otel::Scope{"api", "test"}));
  auto srv = std::move(*Server::New(Config{}));
  // 100 << 10 is 102,400 bytes, well over the 64 KiB that a logged body may take.
  srv->RegisterRoute({WithLogging()}, NewRoute("POST", "/v1/keys", [](const Context&, Session& s) {
                       return s.Plain(200, std::string(100 << 10, 'r'));
                     }));
  Running run(*srv);

  // The secret spans the place where the line's 64 KiB end: cut first, its start would show.
  const std::string secret = "velto_" + std::string(300, 's');
  // The opening takes 8 bytes, the padding 65,400 and the text up to the secret 9 more. The secret
  // therefore begins at byte 65,417 and runs for 306 bytes, across 65,536. Changing the padding
  // moves it away from the cut, and the test no longer shows the order of the two steps.
  Post(run.port(), "/v1/keys",
       R"({"pad":")" + std::string(65400, 'x') + R"(","key":")" + secret + R"(","tail":")" +
           std::string(4000, 'y') + R"("})");

  auto events = lines.With("msg=\"POST /v1/keys\"");
  ASSERT_EQ(events.size(), 1u);
  std::string e = events[0];
  // Removes the line's end, so that the response value, which is the last field, runs to the end
  // of the string.
  if (e.ends_with('\n')) e.pop_back();
  // Searches for the start of the secret, since that is the part a cut made too early would leave
  // behind.
  EXPECT_EQ(e.find("velto_s"), std::string::npos);
  // 19 is the length of " http.request_body=" with its leading space, and the 20 used below is
  // that of " http.response_body=". Both values keep their quotes.
  const size_t request = e.find(" http.request_body=") + 19;
  const size_t response = e.find(" http.response_body=");
  // The request value is cut out as the text between the two positions, so the order of the fields
  // must hold before the subtraction.
  ASSERT_LT(request, response);
  const std::string requestValue = e.substr(request, response - request);
  const std::string responseValue = e.substr(response + 20);
  EXPECT_LE(requestValue.size(), kMaxLoggedBodyBytes);
  // The limit includes quotes and marker. For the response, 65,513 kept bytes, 20 for the marker
  // (three of them the ellipsis) and 2 quotes make 65,535, one byte under 64 KiB.
  EXPECT_LE(responseValue.size(), kMaxLoggedBodyBytes);
  EXPECT_TRUE(requestValue.ends_with(" bytes cut]\"")) << requestValue.substr(0, 100);
  // 65,513 bytes kept: 64 KiB less the quotes and a marker counted with six digits.
  EXPECT_TRUE(responseValue.ends_with("r\u2026[36887 bytes cut]\""))
      << responseValue.substr(responseValue.size() - 40);

  std::optional<otel::LogValue::List> http;
  for (auto& record : exported->Take()) {
    if (record.body != "POST /v1/keys") continue;
    for (auto& kv : record.attributes) {
      // std::get throws if the attribute is not a list, so a group exported in another form fails
      // the test here.
      if (kv.key == "http") http = std::get<otel::LogValue::List>(kv.value.value);
    }
  }
  ASSERT_TRUE(http.has_value());
  std::map<std::string, std::string> texts;
  for (const auto& kv : *http) {
    // Only text members are kept; the numeric status has another type and is passed over.
    if (const auto* text = std::get_if<std::string>(&kv.value.value)) texts[kv.key] = *text;
  }
  // The response consists of the letter r and the marker, with nothing to escape, so the exported
  // text and the line's value differ by the quotes alone. EXPECT_TRUE keeps a failure from
  // printing both long texts.
  EXPECT_TRUE("\"" + texts["response_body"] + "\"" == responseValue);
  EXPECT_TRUE(texts["request_body"].ends_with(" bytes cut]"));
  EXPECT_LE(texts["request_body"].size(), kMaxLoggedBodyBytes);
  // The exporter's copy must be redacted before the cut as well; checking the line alone would not
  // show that.
  EXPECT_EQ(texts["request_body"].find("velto_s"), std::string::npos);
}

}  // namespace
}  // namespace velto::zen
