/*
 * Runs the metrics server on a loopback port in a background task and talks raw HTTP/1.1 to it.
 * One sequential test fills a private registry, starts serving, checks the scrape page, the
 * refused requests and the body cap over separate connections, then cancels the context and
 * collects the result of Serve. Cancellation has to come last, since the requests need the running
 * server.
 */
#include "pkg/prometheus/server.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/prometheus/lazy/lazy.h"

namespace velto::metricsserver {
namespace {

using httpservertest::RawClient;

// Opens a new connection per request; the requests send "Connection: close" so that the server
// closes it after its answer.
std::string Call(int port, const std::string& request) {
  RawClient c(port);
  c.Send(request);
  return c.ReadAll();
}

TEST(MetricsServer, ServesItsRegistryOnly) {
  EXPECT_EQ(NewWithRegistry(nullptr).error().Text(), "prometheus: nil registry");

  auto registry = std::make_shared<lazy::Registry>();
  prometheus::BuildCounter()
      .Name("velto_test_scrapes_total")
      .Help("Test counter.")
      .Register(registry->Families())
      .Add({{"kind", "a"}})
      .Increment(3);
  // A family in the default registry is not exposed.
  prometheus::BuildCounter()
      .Name("velto_test_hidden_total")
      .Help("Hidden.")
      .Register(lazy::DefaultRegistry().Families())
      .Add({})
      .Increment();

  auto srv = std::move(*NewWithRegistry(registry));
  auto [ctx, cancel] = WithCancel(Context());
  // Port 0 lets the system pick a free port, which is read back below.
  auto ln = zen::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const int port = ln->Port();
  // `l` is moved out of the closure, which therefore has to be `mutable`. `srv` is captured by
  // reference and declared before `done`, so it outlives the task.
  auto done = std::async(std::launch::async, [&srv, ctx = ctx, l = std::move(*ln)]() mutable {
    return srv->Serve(ctx, std::move(l));
  });

  std::string got = Call(port, "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << got;
  EXPECT_NE(
      got.find("# TYPE velto_test_scrapes_total counter\nvelto_test_scrapes_total{kind=\"a\"} 3"),
      std::string::npos)
      << got;
  EXPECT_EQ(got.find("velto_test_hidden_total"), std::string::npos);
  EXPECT_EQ(got.find("velto_http_"), std::string::npos);  // no middleware, no HTTP metrics

  EXPECT_NE(Call(port, "GET /other HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                .find("HTTP/1.1 404"),
            std::string::npos);
  EXPECT_NE(Call(port,
                 "POST /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                 "Content-Length: 0\r\n\r\n")
                .find("HTTP/1.1 405"),
            std::string::npos);

  // A body up to the cap is read and the scrape answered; one over it is not read into
  // memory: the request gets no answer.
  auto withBody = [&](size_t bytes) {
    return Call(port, "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'x'));
  };
  // With the cap at 4096, bodies of 4095 and 4096 bytes are answered and one of 4097 is not.
  EXPECT_NE(withBody(kMaxRequestBodySize - 1).find("200 OK"), std::string::npos);
  EXPECT_NE(withBody(kMaxRequestBodySize).find("200 OK"), std::string::npos);
  EXPECT_EQ(withBody(kMaxRequestBodySize + 1).find("200 OK"), std::string::npos);

  cancel();
  // A nil error tests false: ending by cancellation is not reported as a failure.
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace velto::metricsserver
