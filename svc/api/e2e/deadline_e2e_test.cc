// What a caller cannot make the real `api` binary do: write a log line of a size the caller
// picks, or keep a request waiting past the moment its answer can still be delivered, on a
// control plane that answers late or a database that hangs.
//
// The server's write time-out is the framework's 20 s, which the program's configuration does
// not change, so the tests that wait for a deadline take about 20 s each.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gen/rpc/ctrl/ctrltest/peer.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/seed.h"
#include "svc/api/e2e/world_test.h"

namespace velto::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kBodyLimit = 16 << 20;
// What a logged body may take in a line (pkg/zen/http_group.h), and what the rest of a wide
// event's line may take beside the two bodies.
constexpr size_t kMaxLoggedBody = 64 << 10;
constexpr size_t kRestOfTheLine = 8 << 10;
constexpr const char* kGet = "/v1/deploy.getDeployment";
constexpr const char* kCreate = "/v1/deploy.createDeployment";
constexpr const char* kTimeoutType =
    "https://velto.dev/docs/errors/user/bad_request/request_timeout";

std::string Config(const std::string& ctrlURL) {
  return BaseConfig(ctrlURL, kBodyLimit) + R"(
[observability.logging]
sample_rate = 1.0

[observability.metrics]
prometheus_port = {{metrics_port}}
)";
}

class DeadlineE2ETest : public WorldTest {
 protected:
  HttpResponse Post(const std::string& path, const std::string& body, const std::string& token,
                    std::chrono::milliseconds timeout = kRequestTimeout) {
    return Http("POST", api_->URL(path), body,
                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                timeout);
  }
  std::string GetBody(const std::string& deploymentID) {
    return R"({"deploymentId":")" + deploymentID + R"("})";
  }
  // The time-out answer: 408 with the problem document of request_timeout.
  void ExpectTimeoutAnswer(const HttpResponse& r) {
    ASSERT_EQ(r.status, 408) << r.error << r.body;
    json body = json::parse(r.body);
    EXPECT_EQ(body["error"]["type"], kTimeoutType) << r.body;
    // The public messages of the error's layers, the time-out's first.
    EXPECT_TRUE(body["error"]["detail"].get<std::string>().starts_with("Request timeout"))
        << r.body;
  }
};

// 10 MiB bodies, one of them bytes that the line writes four times over, each give a wide
// event of bounded size; the server goes on answering.
TEST_F(DeadlineE2ETest, LargeBodiesMakeLogLinesOfBoundedSize) {
  StartApi(Config(peer_->url()));
  std::string array = "[";
  while (array.size() < (10 << 20)) array += "1,";
  array += "1]";
  const std::string invalid(10 << 20, '\xff');
  for (const std::string* body : std::vector<const std::string*>{&array, &invalid}) {
    HttpResponse r = Post(kGet, *body, world_.goodToken);
    EXPECT_EQ(r.status, 400) << r.error << r.body.substr(0, 200);
  }
  EXPECT_EQ(Post(kGet, GetBody(world_.readyDeploymentID), world_.goodToken).status, 200);

  api_->process().Signal(SIGTERM);
  ASSERT_EQ(api_->process().Wait(60s), 0);
  const std::string log = api_->process().Stderr();
  auto events = LinesWith(log, std::string("msg=\"POST ") + kGet + "\"");
  ASSERT_EQ(events.size(), 3u) << log.substr(0, 4000);
  for (size_t i = 0; i < 2; ++i) {
    RecordProperty("line_bytes_" + std::to_string(i), std::to_string(events[i].size()));
    EXPECT_LE(events[i].size(), 2 * kMaxLoggedBody + kRestOfTheLine) << i;
    EXPECT_NE(events[i].find(" bytes cut]\" http.response_body="), std::string::npos)
        << events[i].substr(0, 300);
  }
  // The invalid body is written as \xff, four bytes a byte: 16,377 of them fit beside the
  // quotes and a marker counted with eight digits.
  constexpr size_t kKept = (kMaxLoggedBody - 2 - (4 + 8 + 11)) / 4;
  EXPECT_NE(
      events[1].find("\\xff\\xff\u2026[" + std::to_string((10 << 20) - kKept) + " bytes cut]\""),
      std::string::npos);
  EXPECT_LE(log.size(), 6 * kMaxLoggedBody + 64 * kRestOfTheLine);
}

// The control plane answers after the write deadline: the handler's own deadline ends the
// call in time for the client to get the time-out answer, where it got a closed connection.
TEST_F(DeadlineE2ETest, ALateControlPlaneGetsTheTimeoutAnswerBeforeTheWriteDeadline) {
  StartApi(Config(peer_->url()));
  ASSERT_FALSE(
      peer_->SetBehavior({{"method", "CreateDeployment"}, {"kind", "echo"}, {"delayMs", 25000}}));
  const auto start = std::chrono::steady_clock::now();
  HttpResponse r = Post(kCreate,
                        R"({"project":")" + world_.project1Slug +
                            R"(","app":"frontend","branch":"main","environmentSlug":"production",)"
                            R"("dockerImage":"ghcr.io/acme/web:1.2"})",
                        world_.goodToken, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "answered_after_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ExpectTimeoutAnswer(r);

  // Counted and logged once the answer is written, which the client may see first.
  EXPECT_EQ(api_->WaitForMetric(R"(velto_http_requests_total{method="POST",path=")" +
                                    std::string(kCreate) + R"(",status="408"})",
                                1),
            1);
  auto events = api_->WaitForLogLines(std::string("http.path=") + kCreate);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("http.status_code=408"), std::string::npos) << events[0];
}

// The database hangs (stopped, not gone: the kernel still accepts connections): a request
// waiting on a statement and one waiting on a key lookup each get the time-out answer in
// time, and routes that need no database go on answering meanwhile.
TEST_F(DeadlineE2ETest, AHungDatabaseGetsTheTimeoutAnswerInTime) {
  VELTO_REQUIRE_PRIVATE_MYSQL(server, "hung");
  ASSERT_EQ(server->Do("start"), 0);
  const std::string dsn = server->DSN();
  ASSERT_FALSE(dsn.empty());
  auto w = SeedWorld(dsn);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  world_ = *w;
  env_["VELTO_E2E_DSN"] = dsn;
  StartApi(Config(peer_->url()));

  // The good key is cached now; the limited one is not.
  ASSERT_EQ(Post(kGet, GetBody(world_.readyDeploymentID), world_.goodToken).status, 200);
  server->Signal(SIGSTOP);

  auto statement = std::async(std::launch::async, [&] {
    return Post(kGet, GetBody(world_.readyDeploymentID), world_.goodToken, 60s);
  });
  auto keyLookup = std::async(std::launch::async, [&] {
    return Post(kGet, GetBody(world_.readyDeploymentID), world_.limitedToken, 60s);
  });
  EXPECT_EQ(Http("GET", api_->URL("/v1/liveness")).status, 200);
  const auto stopped = std::chrono::steady_clock::now();
  ExpectTimeoutAnswer(statement.get());
  ExpectTimeoutAnswer(keyLookup.get());
  RecordProperty("answered_after_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - stopped)
                                    .count()));
  server->Signal(SIGCONT);

  EXPECT_EQ(api_->WaitForMetric(R"(velto_http_requests_total{method="POST",path=")" +
                                    std::string(kGet) + R"(",status="408"})",
                                2),
            2);
}

}  // namespace
}  // namespace velto::e2e
