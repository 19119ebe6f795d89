// Hostile HTTP against the real `api` binary: oversized header fields and blocks, bodies
// framed so that a second request could hide in them, malformed chunks, on the API port
// (plain and TLS) and on the metrics port. Every case gets its answer on its own
// connection, and the program keeps serving afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gen/rpc/ctrl/ctrltest/peer.h"
#include "pkg/httpserver/admission.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/httpserver/server.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/seed.h"
#include "svc/api/e2e/world_test.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using httpservertest::RawClient;
using namespace std::chrono_literals;

std::string Config(const std::string& ctrlURL) {
  return BaseConfig(ctrlURL, 4096) +
         "\n[observability.metrics]\nprometheus_port = {{metrics_port}}\n";
}

// One hostile request and what must come back: the status line's start, and whether the
// connection must close after it.
struct Case {
  std::string name;
  std::string request;
  std::string status;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}
std::string Field(size_t bytes) { return "X-Big: " + std::string(bytes, 'a') + "\r\n"; }

// The shapes every port gets: `path` is a route of that port.
std::vector<Case> Cases(const std::string& path, const std::string& postPath) {
  const std::string smuggled = Get(path);
  auto post = [&](const std::string& fields, const std::string& body) {
    return "POST " + postPath + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
           fields + "\r\n" + body;
  };
  return {
      {"field of 65534 bytes", Get(path, Field(65534)), "HTTP/1.1 200"},
      {"field of 300000 bytes", Get(path, Field(300000)), "HTTP/1.1 200"},
      {"header block over 1 MiB", Get(path, Field(1 << 20)), "HTTP/1.1 431"},
      {"te identity without length", post("Transfer-Encoding: identity\r\n", smuggled),
       "HTTP/1.1 400"},
      {"te gzip without length", post("Transfer-Encoding: gzip\r\n", smuggled), "HTTP/1.1 400"},
      {"te chunked, identity",
       post("Transfer-Encoding: chunked, identity\r\n",
            std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n"),
       "HTTP/1.1 400"},
      {"te and cl", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n"),
       "HTTP/1.1 400"},
      {"cl twice", post("Content-Length: 2\r\nContent-Length: 2\r\n", "{}" + smuggled),
       "HTTP/1.1 400"},
      {"cl negative", post("Content-Length: -2\r\n", "{}" + smuggled), "HTTP/1.1 400"},
      {"cl overflowing", post("Content-Length: 184467440737095516160\r\n", smuggled),
       "HTTP/1.1 400"},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n"),
       "HTTP/1.1 400"},
      {"bare LF chunk lines", post("Transfer-Encoding: chunked\r\n", "2\n{}\n0\n\n"),
       "HTTP/1.1 400"},
  };
}

class HostileHttpE2ETest : public WorldTest {
 protected:
  // Sends every case on a connection of its own through `exchange` and checks the answer,
  // that it is the only one (nothing smuggled was served) and that the program still runs.
  template <class Exchange>
  void RunCases(const std::vector<Case>& cases, Exchange exchange, const std::string& port) {
    for (const auto& c : cases) {
      SCOPED_TRACE(port + ": " + c.name);
      std::string got = exchange(c.request);
      EXPECT_EQ(got.substr(0, c.status.size()), c.status) << got.substr(0, 300);
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got.substr(0, 600);
      if (c.status != "HTTP/1.1 200") {
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
      }
      ASSERT_TRUE(api_->process().Running()) << api_->process().Stderr();
    }
  }

  static std::string Plain(int port, const std::string& request) {
    RawClient c(port);
    c.Send(request);
    std::string got = c.ReadResponse();
    if (got.find("Connection: close") != std::string::npos) got += c.ReadAll();
    return got;
  }

  void StopCleanly() {
    api_->process().Signal(SIGTERM);
    auto status = api_->process().Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << api_->process().Stderr();
  }
};

TEST_F(HostileHttpE2ETest, ApiAndMetricsPortsAnswerHostileRequests) {
  StartApi(Config(peer_->url()));
  const int port = api_->port(), metrics = api_->metricsPort();
  RunCases(
      Cases("/v1/liveness", "/v1/deploy.getDeployment"),
      [&](const std::string& r) { return Plain(port, r); }, "api");
  RunCases(
      Cases("/metrics", "/metrics"), [&](const std::string& r) { return Plain(metrics, r); },
      "metrics");
  EXPECT_EQ(Http("GET", api_->URL("/v1/liveness")).status, 200);
  EXPECT_EQ(Http("GET", "http://127.0.0.1:" + std::to_string(metrics) + "/metrics").status, 200);
  StopCleanly();
}

TEST_F(HostileHttpE2ETest, TlsPortAnswersHostileRequests) {
  StartTlsApi(Config(peer_->url()));
  const int port = api_->port();
  RunCases(
      Cases("/v1/liveness", "/v1/deploy.getDeployment"),
      [&](const std::string& r) { return httpservertest::TlsExchange(port, r); }, "tls");
  EXPECT_EQ(Http("GET", api_->URL("/v1/liveness")).status, 200);
  StopCleanly();
}

// The program's resident set in bytes.
size_t Rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Connections that send the first bytes of a TLS record and then nothing: each makes the
// server start a handshake that never ends. Closed with a reset when the object goes.
class HalfOpenBurst {
 public:
  HalfOpenBurst(int port, int count) {
    const char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        continue;
      }
      (void)::send(fd, partial, sizeof(partial), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~HalfOpenBurst() {
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The number at the start of `text` ("1024 pending" -> 1024); 0 when there is none.
uint64_t LeadingNumber(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return n;
}

// Bursts of handshakes that never finish: past the bound of pending handshakes the program
// closes the oldest (counted, and reported in a line per interval, not one each), and once the
// bursts are over its memory comes back to within 32 MiB of where it was.
TEST_F(HostileHttpE2ETest, HalfOpenTlsHandshakesGiveTheirMemoryBack) {
  constexpr int kPerBurst = 3000, kBursts = 3;
  constexpr size_t kSlack = 32 << 20;
  constexpr double kBound = httpserver::kDefaultMaxPendingHandshakes;
  const std::string refusedSeries = "velto_http_tls_handshakes_refused_total";
  const std::string shedSeries = "velto_http_connections_shed_total";
  const std::string limitLine = "http: TLS handshake limit reached (1024 pending): closed ";
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kPerBurst + 1000) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kPerBurst + 1000);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);  // the program inherits it
  }
  if (files.rlim_cur < 2 * kPerBurst + 1000) GTEST_SKIP() << "too few file descriptors";
  const auto started = std::chrono::steady_clock::now();
  StartTlsApi(Config(peer_->url()));
  if (HasFatalFailure()) return;
  const pid_t pid = api_->process().pid();
  ASSERT_EQ(Http("GET", api_->URL("/v1/liveness")).status, 200);
  std::this_thread::sleep_for(2s);  // the start-up's own garbage settles first
  const size_t base = Rss(pid);
  size_t peak = base;
  // Each burst is held open until the program has dealt with it: every connection that sent
  // its first bytes took a handshake slot, and of those at most the bound still hold one, so
  // all but the bound were closed by the handshake bound (or, if the previous burst was still
  // being torn down, by the connection bound).
  double expected = 0;
  for (int i = 0; i < kBursts; ++i) {
    SCOPED_TRACE("burst " + std::to_string(i));
    HalfOpenBurst burst(api_->port(), kPerBurst);
    ASSERT_GT(burst.size(), kBound);
    expected += static_cast<double>(burst.size()) - kBound;
    double refused = 0, shed = 0;
    EXPECT_TRUE(WaitUntil([&] {
      refused = api_->Metric(refusedSeries);
      shed = api_->Metric(shedSeries);
      return refused + shed >= expected;
    })) << "refused "
        << refused << ", shed " << shed << ", expected at least " << expected;
    peak = std::max(peak, Rss(pid));
  }
  RecordProperty("base_mib", static_cast<int>(base >> 20));
  RecordProperty("peak_mib", static_cast<int>(peak >> 20));
  size_t now = Rss(pid);
  for (int i = 0; i < 600 && now > base + kSlack; ++i) {
    std::this_thread::sleep_for(100ms);
    now = Rss(pid);
  }
  EXPECT_LE(now, base + kSlack) << "base " << (base >> 20) << " MiB, peak " << (peak >> 20)
                                << " MiB, now " << (now >> 20) << " MiB";

  // What the bound closed was reported at most once per interval, each line with the number
  // closed since the one before: together never more than the counter holds.
  const double refused = api_->Metric(refusedSeries);
  const auto lines = api_->WaitForLogLines(limitLine);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(),
            1 + static_cast<size_t>(elapsed / httpserver::internal::kAdmissionReportInterval));
  uint64_t reported = 0;
  for (const std::string& line : lines) {
    const uint64_t n =
        LeadingNumber(std::string_view(line).substr(line.find(limitLine) + limitLine.size()));
    EXPECT_GE(n, 1u) << line;
    reported += n;
  }
  EXPECT_LE(static_cast<double>(reported), refused);
  EXPECT_EQ(Http("GET", api_->URL("/v1/liveness")).status, 200);
  StopCleanly();
}

}  // namespace
}  // namespace velto::e2e
