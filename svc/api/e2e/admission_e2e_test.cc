// Callers without a key who hold what the server's bounds count (handshakes that stall, heads
// announcing bodies that never come, chunked bodies that together pass the body budget many
// times) against the real `api` binary, beside callers who pay: those get their answers. Each
// test judges what the program reports (statuses, its counters, its log), never how long
// anything took.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpserver/body_budget.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/httpserver/server.h"
#include "pkg/json/document.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/world_test.h"

namespace velto::e2e {
namespace {

using httpservertest::RawClient;
using namespace std::chrono_literals;

constexpr int kBodyLimit = 10 << 20;

class AdmissionE2ETest : public WorldTest {
 protected:
  std::string Config() const {
    return BaseConfig(peer_->url(), kBodyLimit) +
           "\n[observability.metrics]\nprometheus_port = {{metrics_port}}\n";
  }
  // An authorised getDeployment of the seeded ready deployment; its status.
  int GetDeployment() const {
    return Http("POST", api_->URL("/v1/deploy.getDeployment"),
                R"({"deploymentId":")" + world_.readyDeploymentID + R"("})",
                {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + world_.goodToken}})
        .status;
  }
  double Counter(const std::string& series) const { return api_->Metric(series); }
};

// Connections that never speak hold no handshake slot; connections that stall in their
// handshake hold one each, and at the bound the oldest of them is closed. A client that goes
// through its handshake gets in whatever the others do.
TEST_F(AdmissionE2ETest, StalledTlsHandshakesDoNotLockOutAClient) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 8192 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);  // the program inherits it
  }
  if (files.rlim_cur < 4000) GTEST_SKIP() << "descriptor limit too low: " << files.rlim_cur;
  StartTlsApi(Config());
  if (HasFatalFailure()) return;

  const size_t kSilent = 1000;
  const size_t kStalled = httpserver::kDefaultMaxPendingHandshakes + 500;
  std::vector<std::unique_ptr<RawClient>> attackers;
  for (size_t i = 0; i < kSilent; ++i)
    attackers.push_back(std::make_unique<RawClient>(api_->port()));
  const std::string hello("\x16\x03\x01\x02\x00\x01", 6);
  for (size_t i = 0; i < kStalled; ++i) {
    attackers.push_back(std::make_unique<RawClient>(api_->port()));
    attackers.back()->Send(hello);
  }
  // Every stalled handshake past the bound closed an older one, and the program said so.
  const std::string refused = "velto_http_tls_handshakes_refused_total";
  const double atLeast = kStalled - httpserver::kDefaultMaxPendingHandshakes;
  EXPECT_GE(api_->WaitForMetric(refused, atLeast), atLeast);
  EXPECT_FALSE(
      api_->WaitForLogLines("http: TLS handshake limit reached (1024 pending): closed ").empty())
      << api_->process().Stderr().substr(0, 2000);

  for (int i = 0; i < 20; ++i) {
    std::string got = httpservertest::TlsExchange(
        api_->port(), "GET /v1/liveness HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << i << ": " << got.substr(0, 200);
  }
  ASSERT_TRUE(api_->process().Running());
}

// Heads that announce 10 MiB bodies and send none cost the body budget nothing: paying callers'
// small requests are answered while they stay open, over HTTP/1.1 and HTTP/2.
TEST_F(AdmissionE2ETest, AnnouncedBodiesThatNeverComeDoNotHoldUpPayingCallers) {
  StartApi(Config());
  if (HasFatalFailure()) return;
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < 64; ++i) {
    heads.push_back(std::make_unique<RawClient>(api_->port()));
    heads.back()->Send(
        "POST /v1/deploy.createDeployment HTTP/1.1\r\nHost: t\r\nContent-Type: "
        "application/json\r\nContent-Length: 10485760\r\nExpect: 100-continue\r\n\r\n");
    // The program read the head and waits for the body.
    ASSERT_EQ(heads.back()->ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n") << i;
  }
  std::map<int, int> statuses;
  for (int i = 0; i < 30; ++i) ++statuses[GetDeployment()];
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 30}}));
  EXPECT_EQ(Counter("velto_http_body_refusals_total{status=\"503\"}"), 0);
}

// Chunked bodies that together pass the body budget many times, each outgrowing the share of
// small bodies, are all answered, and read through as room comes: none waits for room while it
// holds part of it, so they cannot hold each other up until their time-out. How many are read
// whole before the read time-out is the machine's speed; what the program must do is answer
// each one, read at least as many as the budget holds at once, and count and log every body
// it turned away.
TEST_F(AdmissionE2ETest, ChunkedBodiesOverTheBudgetAreAllAnsweredAndReadAsRoomComes) {
  StartApi(Config());
  if (HasFatalFailure()) return;
  // `[1,1,...,1]` in chunks of 1 MiB: 9 MiB and a bit, under the limit, over a large share.
  std::string ones;
  while (ones.size() < (1 << 20)) ones += "1,";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", ones.size());
  const std::string chunk = std::string(size) + ones + "\r\n";
  const size_t kChunks = 9;

  const int kBodies = 32;
  std::vector<std::string> answers(kBodies);
  std::vector<std::thread> senders;
  for (int i = 0; i < kBodies; ++i) {
    senders.emplace_back([&, i] {
      RawClient c(api_->port());
      c.Send(
          "POST /v1/deploy.getDeployment HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n");
      c.Send("1\r\n[\r\n");
      for (size_t k = 0; k < kChunks; ++k) c.Send(chunk);
      c.Send("2\r\n1]\r\n0\r\n\r\n");
      answers[i] = c.ReadResponse(120000);
    });
  }
  for (auto& t : senders) t.join();
  std::map<int, int> statuses;
  for (const std::string& a : answers) {
    const int status = a.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(a.c_str() + 9) : 0;
    EXPECT_TRUE(status == 400 || status == 503 || status == 408) << a.substr(0, 300);
    ++statuses[status];
  }
  // Read whole and parsed, then refused for want of a key: the large class of the budget
  // holds this many reservations of the body limit at once (each body byte charged with its
  // parsed document).
  constexpr int64_t kAtOnce =
      (httpserver::kDefaultBodyBudgetBytes -
       httpserver::kDefaultBodyBudgetBytes / httpserver::kSmallShareDivisor) /
      ((1 + static_cast<int64_t>(json::kNodeBytesPerTextByte)) * kBodyLimit);
  EXPECT_GE(statuses[400], kAtOnce);
  for (int status : {503, 408}) {
    const std::string series =
        "velto_http_body_refusals_total{status=\"" + std::to_string(status) + "\"}";
    const size_t want = static_cast<size_t>(statuses[status]);
    EXPECT_EQ(api_->WaitForMetric(series, want), want) << series;
    EXPECT_EQ(
        api_->WaitForLogLines("http: answered " + std::to_string(status) + " to POST", want).size(),
        want);
  }
  RecordProperty("read_whole", statuses[400]);
}

}  // namespace
}  // namespace velto::e2e
