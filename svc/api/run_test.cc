// Run in this process, against the test database: a handed-in listener and the end of the
// context given to Run.
#include "svc/api/run.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/httpserver/server.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/http.h"

namespace velto::api {
namespace {

using namespace std::chrono_literals;

TEST(RunTest, ServesAHandedInListenerAndStopsWithItsContext) {
  VELTO_REQUIRE_MYSQL(dsn);
  Config cfg;
  cfg.RedisURL = "r";
  cfg.Database.Primary = dsn;
  cfg.Control.URL = "http://127.0.0.1:1";
  cfg.Control.Token = "t";
  cfg.Region = "unknown";
  cfg.MaxRequestBodySize = kDefaultMaxRequestBodySize;
  // http_port names a port that is taken: only the handed-in listener may be used.
  e2e::TakenPort taken;
  cfg.HttpPort = taken.port;
  auto ln = httpserver::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  const int port = ln->Port();
  cfg.Listener = std::make_shared<httpserver::Listener>(std::move(*ln));
  const Config original = cfg;

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [ctx = ctx, cfg] { return api::Run(ctx, cfg); });

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  e2e::HttpResponse r;
  for (int i = 0; i < 600 && r.status != 200; ++i) {
    r = e2e::Http("GET", base + "/health/live", "", {}, 2s);
    if (r.status != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(e2e::Http("GET", base + "/v1/liveness").status, 200);

  cancel();
  ASSERT_EQ(done.wait_for(90s), std::future_status::ready);
  Error err = done.get();
  EXPECT_FALSE(err) << err.Text();
  // Run worked on its own copy.
  EXPECT_TRUE(original.InstanceID.empty());
  EXPECT_FALSE(original.Clock);
}

// A serving failure that is not a shutdown ends the whole service, and Run reports it.
TEST(RunTest, AServingFailureShutsDownAndIsReported) {
  VELTO_REQUIRE_MYSQL(dsn);
  Config cfg;
  cfg.RedisURL = "r";
  cfg.Database.Primary = dsn;
  cfg.Control.URL = "http://127.0.0.1:1";
  cfg.Control.Token = "t";
  cfg.Listener = std::make_shared<httpserver::Listener>();  // no socket: serving fails
  auto done =
      std::async(std::launch::async, [cfg] { return api::Run(Context::Background(), cfg); });
  ASSERT_EQ(done.wait_for(90s), std::future_status::ready);
  Error err = done.get();
  EXPECT_EQ(err.Text().rfind("shutdown failed: server failed: ", 0), 0u) << err.Text();
}

TEST(RunTest, RefusesHalfATLSConfiguration) {
  Config cfg;
  cfg.TLS.CertFile = "server.crt";
  Error err = api::Run(Context::Background(), cfg);
  EXPECT_EQ(err.Text(),
            "bad config: both tls.cert_file and tls.key_file must be provided to enable HTTPS");
}

}  // namespace
}  // namespace velto::api
