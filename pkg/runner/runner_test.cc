/*
 * Drives the runner through its public interface and judges it by the returned Error, by counts of
 * captured log lines and by raw HTTP responses. Tests that act during a wait first look for
 * "runner wait started", because by then the state is running and the signal handlers have been
 * set up. Where a wait runs beside the test body it is started with std::async, and its future
 * delivers the result.
 */
#include "pkg/runner/runner.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/loggertest/loggertest.h"

namespace velto::runner {
namespace {

using namespace std::chrono_literals;
using httpservertest::RawClient;
using httpservertest::TestServer;
using loggertest::Lines;

// Gives a context that has already ended, so a Wait on it goes to the shutdown without sleeping.
Context Cancelled() {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  return ctx;
}

TEST(RunnerTest, CancellationOfTasksIsNeitherLoggedNorReported) {
  Lines lines;
  auto r = New();
  // The context here is the runner's own, which ends when WaitWith cancels it after waking. The
  // error comes back wrapped, so the test also needs Spawn to look through the wrapping.
  r->Spawn([](const Context& ctx) {
    ctx.Wait();
    return errors::Wrap(ctx.Err(), "serving");
  });
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, cancel = cancel] {
    lines.WaitFor("runner wait started");
    cancel();
  });
  // An Error that holds nothing converts to false, so this expects a wait without error.
  EXPECT_FALSE(r->Wait(ctx));
  t.join();
  EXPECT_EQ(lines.Count("runner task failed"), 0);
  EXPECT_EQ(lines.Count("msg=\"runner context canceled\" error=\"context canceled\""), 1);
  EXPECT_EQ(lines.Count("msg=\"runner shutting down\" reason=context"), 1);
  EXPECT_EQ(lines.Count("runner shutdown complete"), 1);
}

TEST(RunnerTest, FirstFailingTaskIsTheCause) {
  // The cause is the first error offered to Wait. The second task fails only once Wait has
  // taken the first one and cancelled the tasks' context: its failure is still logged, but
  // comes too late to be the cause. (Its log line cannot order it: a task's line is written
  // before its error is offered.)
  Lines lines;
  auto r = New();
  Error first = errors::New("first");
  r->Spawn([&](const Context&) { return first; });
  r->Spawn([](const Context& ctx) {
    ctx.Wait();
    return errors::New("second");
  });
  // It does not matter whether the first task fails before or after this call, since Offer keeps
  // the error until the wait takes it.
  Error err = r->Wait(Context());
  EXPECT_EQ(err, first);
  // Both lines are certain to be there, because Wait joins the task threads before it returns.
  EXPECT_EQ(lines.Count("runner task failed"), 2);
  EXPECT_EQ(lines.Count("msg=\"runner shutdown triggered by task error\" error=first"), 1);
  EXPECT_EQ(lines.Count("reason=error"), 1);
}

TEST(RunnerTest, CleanupsRunNewestFirstAndLateRegistrationsAreIgnored) {
  Lines lines;
  auto r = New();
  std::vector<std::string> order;
  bool lateRan = false;
  r->Defer([&] {
    order.push_back("A");
    return Error();
  });
  r->DeferCtx([&](const Context& ctx) {
    order.push_back("B");
    EXPECT_TRUE(ctx.Deadline().has_value());
    // This runs inside a clean-up, when the state is already kShuttingDown. It would deadlock if
    // Shutdown held mu_ while calling clean-ups.
    r->Spawn([&](const Context&) {
      lateRan = true;
      return Error();
    });
    r->Defer([&] {
      lateRan = true;
      return Error();
    });
    return Error();
  });
  r->Defer([&] {
    order.push_back("C");
    return Error();
  });
  // An empty argument pack hands Append an empty list, which it returns on.
  r->Defer();  // nothing
  EXPECT_FALSE(r->Wait(Cancelled(), WithTimeout(5s)));
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(lines.Count("timeout=5s"), 1);
}

TEST(RunnerTest, CauseAndCleanupErrorsAreJoinedCauseFirst) {
  Lines lines;
  auto r = New();
  r->Defer([] { return errors::New("close a"); });
  r->DeferCtx([](const Context&) { return errors::New("close b"); });
  r->Spawn([](const Context&) { return errors::New("task broke"); });
  Error err = r->Wait(Context());
  // The cause comes first, then the clean-up errors in the order they ran: "close b" was
  // registered last and so precedes "close a".
  EXPECT_EQ(err.Text(), "task broke\nclose b\nclose a");
  EXPECT_EQ(lines.Count("runner cleanup failed"), 2);
  EXPECT_EQ(lines.Count("runner shutdown failed"), 1);
}

TEST(RunnerTest, SecondWaitWhileRunningIsRefused) {
  Lines lines;
  auto r = New();
  auto [ctx, cancel] = WithCancel(Context());
  auto first = std::async(std::launch::async, [&, ctx = ctx] { return r->Wait(ctx); });
  ASSERT_TRUE(lines.WaitFor("runner wait started"));
  // The awaited line is logged after the state became kRunning, so this call is sure to be
  // refused.
  Error second = r->Wait(Context());
  EXPECT_EQ(second.Text(), "runner is already running");
  EXPECT_EQ(lines.Count("runner already running"), 1);
  cancel();
  // The refused call left the first wait undisturbed, and it still ends normally through its
  // context.
  EXPECT_FALSE(first.get());
}

TEST(RunnerTest, SigtermShutsDownCleanly) {
  Lines lines;
  auto r = New();
  auto waited = std::async(std::launch::async, [&] { return r->Wait(Context()); });
  ASSERT_TRUE(lines.WaitFor("runner wait started"));
  // Raised only after the line was seen: with the default disposition SIGTERM would end the test
  // process.
  raise(SIGTERM);
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(lines.Count("msg=\"runner shutdown signal received\" signal=terminated"), 1);
  EXPECT_EQ(lines.Count("msg=\"runner shutting down\" reason=signal"), 1);
}

TEST(RunnerTest, RecoverLogsAPassingPanic) {
  Lines lines;
  try {
    Panic("start-up broke");
  } catch (...) {
    Recover();
  }
  EXPECT_EQ(lines.Count("msg=panic panic=\"start-up broke\" stack="), 1);
  Recover();  // nothing passing: nothing logged
  EXPECT_EQ(lines.Count("msg=panic"), 1);
}

// "Connection: close" asks the server to close after its answer, which gives ReadAll an end to
// reach.
std::string GetPath(int port, const std::string& path) {
  RawClient c(port);
  c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  return c.ReadAll();
}

// Skips the four bytes of the blank line that ends the headers, so the response must contain one.
std::string Body(const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); }

// Takes one runner through its states in turn: not started, running without checks, running with
// passing, failing and slow checks, and shutting down.
TEST(RunnerTest, HealthRoutesFollowTheState) {
  Lines lines;
  auto r = New();
  httpserver::ServeMux mux;
  r->RegisterHealth(mux);
  EXPECT_EQ(lines.Count("msg=\"registering health endpoints\" base=/health"), 1);
  TestServer ts(httpserver::Config{}, mux);
  std::string live = GetPath(ts.port(), "/health/live");
  EXPECT_NE(live.find("HTTP/1.1 503"), std::string::npos);
  EXPECT_NE(live.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(Body(live), "{\"status\":\"not started\"}\n");
  EXPECT_EQ(Body(GetPath(ts.port(), "/health/ready")), "{\"status\":\"not started\"}\n");

  std::promise<void> inCleanup, leaveCleanup;
  // Shared because the lambda is stored in a std::function, which needs a copyable callable, and a
  // plain future cannot be copied.
  auto leave = leaveCleanup.get_future().share();
  // Holds the shutdown open between the two promises, so that the routes can be asked while it is
  // in progress.
  r->Defer([&, leave] {
    inCleanup.set_value();
    leave.wait();
    return Error();
  });
  auto [ctx, cancel] = WithCancel(Context());
  auto waited = std::async(std::launch::async, [&, ctx = ctx] { return r->Wait(ctx); });
  ASSERT_TRUE(lines.WaitFor("runner wait started"));
  EXPECT_EQ(Body(GetPath(ts.port(), "/health/live")), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Body(GetPath(ts.port(), "/health/startup")), "{\"status\":\"ok\"}\n");
  std::string ready = GetPath(ts.port(), "/health/ready");
  EXPECT_NE(ready.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(Body(ready), "{\"status\":\"ok\"}\n");

  // "zeta" is added first but listed last, since the map orders the checks by name. The angle
  // brackets in the error text come back as JSON escapes.
  r->AddReadinessCheck("zeta", [](const Context&) { return Error(); });
  r->AddReadinessCheck("alpha", [](const Context&) { return errors::New("db <down>"); });
  ready = GetPath(ts.port(), "/health/ready");
  EXPECT_NE(ready.find("HTTP/1.1 503"), std::string::npos);
  EXPECT_EQ(
      Body(ready),
      "{\"status\":\"fail\",\"checks\":{\"alpha\":\"db \\u003cdown\\u003e\",\"zeta\":\"ok\"}}\n");
  r->AddReadinessCheck("alpha", [](const Context&) { return Error(); });
  EXPECT_EQ(Body(GetPath(ts.port(), "/health/ready")),
            "{\"status\":\"ok\",\"checks\":{\"alpha\":\"ok\",\"zeta\":\"ok\"}}\n");

  // A check that ignores its context holds the answer until it returns.
  r->AddReadinessCheck("slow", [](const Context& ctx) {
    // 700 ms is longer than the default limit of 500 ms, which this Wait leaves in place, so the
    // context has expired when Err is read.
    std::this_thread::sleep_for(700ms);
    return ctx.Err();
  });
  EXPECT_NE(
      Body(GetPath(ts.port(), "/health/ready")).find("\"slow\":\"context deadline exceeded\""),
      std::string::npos);

  cancel();
  // Shutdown sets shuttingDown before it calls a clean-up, so from here on the ready route must
  // refuse. It does so without running the slow check again.
  inCleanup.get_future().wait();
  EXPECT_EQ(Body(GetPath(ts.port(), "/health/ready")), "{\"status\":\"shutting down\"}\n");
  EXPECT_EQ(Body(GetPath(ts.port(), "/health/live")), "{\"status\":\"ok\"}\n");
  // Without this the clean-up would never return, and neither would the wait below.
  leaveCleanup.set_value();
  EXPECT_FALSE(waited.get());
}

TEST(RunnerTest, HealthPrefixes) {
  Lines lines;
  struct Case {
    std::vector<std::string> prefixes;
    // The cases cover trailing slashes, an empty prefix that leaves no base, and two prefixes of
    // which only the first counts.
    std::string live;
  } cases[] = {{{"/x//"}, "/x/live"}, {{""}, "/live"}, {{"/a", "/b"}, "/a/live"}};
  for (auto& c : cases) {
    auto r = New();
    httpserver::ServeMux mux;
    r->RegisterHealth(mux, c.prefixes);
    auto m = mux.Lookup("GET", c.live);
    ASSERT_NE(m.handler, nullptr) << c.live;
    EXPECT_EQ(*m.pattern, "GET " + c.live);
    // The path is known but registered for GET alone, so another method yields 405.
    EXPECT_EQ(mux.Lookup("POST", c.live).status, 405);
  }
}

}  // namespace
}  // namespace velto::runner
