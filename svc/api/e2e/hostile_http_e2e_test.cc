// Hostile HTTP against the real `api` binary: oversized header fields and blocks, bodies
// framed so that a second request could hide in them, malformed chunks, on the API port
// (plain and TLS) and on the metrics port. Every case gets its answer on its own
// connection, and the program keeps serving afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gen/rpc/ctrl/ctrltest/peer.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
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
  const std::string crt = (dir_.path() / "server.crt").string();
  const std::string key = (dir_.path() / "server.key").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 1 -subj /CN=localhost -keyout '" +
      key + "' -out '" + crt + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  StartApi(Config(peer_->url()) + "\n[tls]\ncert_file = \"" + crt + "\"\nkey_file = \"" + key +
           "\"\n");
  const int port = api_->port();
  RunCases(
      Cases("/v1/liveness", "/v1/deploy.getDeployment"),
      [&](const std::string& r) { return httpservertest::TlsExchange(port, r); }, "tls");
  EXPECT_EQ(Http("GET", api_->URL("/v1/liveness")).status, 200);
  StopCleanly();
}

}  // namespace
}  // namespace velto::e2e
