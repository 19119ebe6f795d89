// Many large bodies at once, from callers without a key, against the real `api` binary: each
// gets an HTTP answer (never a dropped connection), and the program's peak memory stays within
// the body budget plus the rest of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpserver/body_budget.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/world_test.h"

namespace velto::e2e {
namespace {

constexpr int kBodyLimit = 10 << 20;
// What the server holds beside the bodies' budget: its threads, pools, caches, buffers and
// the allocator's slack.
constexpr int64_t kBesideTheBudget = int64_t{192} << 20;

// The peak resident set of a process (VmHWM), in bytes.
int64_t PeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

class BodiesE2ETest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (Ready()) StartApi(BaseConfig(peer_->url(), kBodyLimit));
  }
};

TEST_F(BodiesE2ETest, ManyLargeBodiesWithoutAKeyAreAllAnsweredWithinTheBudget) {
  // The densest body the decoder knows, just under the limit: `[1,1,...,1]`.
  std::string body = "[";
  while (body.size() + 3 < static_cast<size_t>(kBodyLimit)) body += "1,";
  body += "1]";

  const int kRequests = 64;
  std::vector<HttpResponse> answers(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = Http("POST", api_->URL("/v1/deploy.getDeployment"), body,
                        {{"Content-Type", "application/json"}}, std::chrono::seconds(60));
    });
  }
  for (auto& t : clients) t.join();

  std::map<int, int> byStatus;
  for (int i = 0; i < kRequests; ++i) {
    const HttpResponse& r = answers[i];
    ++byStatus[r.status];
    EXPECT_TRUE(r.status == 400 || r.status == 503 || r.status == 408)
        << "request " << i << ": status " << r.status << " " << r.error << " "
        << r.body.substr(0, 200);
    if (r.status == 503) {
      EXPECT_EQ(r.Header("retry-after"), "1");
    }
  }
  EXPECT_GT(byStatus[400], 0);
  for (auto [status, n] : byStatus) std::cout << "status " << status << ": " << n << "\n";

  const int64_t peak = PeakRss(api_->process().pid());
  std::cout << "peak RSS " << (peak >> 20) << " MiB\n";
  EXPECT_LE(peak, httpserver::kDefaultBodyBudgetBytes + kBesideTheBudget);

  // Every refusal is logged, one line each (shortly after its answer).
  for (int status : {503, 408}) {
    const std::string needle = "answered " + std::to_string(status) + " to POST";
    const size_t want = static_cast<size_t>(byStatus[status]);
    EXPECT_EQ(api_->WaitForLogLines(needle, want).size(), want) << status;
  }

  // And the server goes on.
  HttpResponse live = Http("GET", api_->URL("/v1/liveness"));
  EXPECT_EQ(live.status, 200) << live.error;
}

}  // namespace
}  // namespace velto::e2e
