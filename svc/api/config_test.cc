#include "svc/api/config.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"

namespace velto::api {
namespace {

constexpr const char* kMinimal = R"(redis_url = "redis://cache:6379"
[database]
primary = "user:pw@tcp(db)/velto?parseTime=true"
[control]
url = "http://ctrl:7091"
token = "t0k3n"
)";

TEST(ConfigTest, EveryKeyAndItsDefault) {
  auto minimal = config::LoadBytes<Config>(kMinimal);
  ASSERT_TRUE(minimal.ok()) << minimal.error().Text();
  EXPECT_EQ(minimal->HttpPort, kDefaultHttpPort);
  EXPECT_EQ(minimal->Region, "unknown");
  EXPECT_EQ(minimal->MaxRequestBodySize, kDefaultMaxRequestBodySize);
  EXPECT_FALSE(minimal->TestMode);
  EXPECT_EQ(minimal->InstanceID, "");
  EXPECT_FALSE(minimal->Pprof.has_value());
  EXPECT_FALSE(minimal->Observability.Tracing.has_value());

  auto full = config::LoadBytes<Config>(R"(
instance_id = "ins_abc"
platform = "aws"
image = "velto/api:1"
http_port = 8080
region = "eu-central-1"
redis_url = "redis://cache"
test_mode = true
max_request_body_size = 1024
[observability.tracing]
sample_rate = 0.5
[observability.logging]
sample_rate = 0.1
slow_threshold = "2s"
[observability.metrics]
prometheus_port = 9090
[database]
primary = "p"
readonly_replica = "r"
[clickhouse]
url = "clickhouse://ch:9000"
analytics_url = "clickhouse://ro:9000"
[tls]
disabled = true
cert_file = "c.pem"
key_file = "k.pem"
[control]
url = "http://ctrl"
token = "t"
[pprof]
username = "u"
password = "pw"
)");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full->InstanceID, "ins_abc");
  EXPECT_EQ(full->Platform, "aws");
  EXPECT_EQ(full->Image, "velto/api:1");
  EXPECT_EQ(full->HttpPort, 8080);
  EXPECT_EQ(full->Region, "eu-central-1");
  EXPECT_EQ(full->RedisURL, "redis://cache");
  EXPECT_TRUE(full->TestMode);
  EXPECT_EQ(full->MaxRequestBodySize, 1024);
  EXPECT_EQ(full->Observability.Tracing->SampleRate, 0.5);
  EXPECT_EQ(full->Observability.Logging->SampleRate, 0.1);
  EXPECT_EQ(full->Observability.Logging->SlowThreshold, std::chrono::seconds(2));
  EXPECT_EQ(full->Observability.Metrics->PrometheusPort, 9090);
  EXPECT_EQ(full->Database.Primary, "p");
  EXPECT_EQ(full->Database.ReadonlyReplica, "r");
  EXPECT_EQ(full->ClickHouse.URL, "clickhouse://ch:9000");
  EXPECT_EQ(full->ClickHouse.AnalyticsURL, "clickhouse://ro:9000");
  EXPECT_TRUE(full->TLS.Disabled);
  EXPECT_EQ(full->TLS.CertFile, "c.pem");
  EXPECT_EQ(full->TLS.KeyFile, "k.pem");
  EXPECT_EQ(full->Control.URL, "http://ctrl");
  EXPECT_EQ(full->Control.Token, "t");
  ASSERT_TRUE(full->Pprof.has_value());
  EXPECT_EQ(full->Pprof->Username, "u");
  EXPECT_EQ(full->Pprof->Password, "pw");
}

TEST(ConfigTest, RuleViolations) {
  struct Case {
    std::string toml;
    std::string want;
  };
  const Case cases[] = {
      {"[database]\nprimary = \"p\"\n[control]\nurl = \"u\"\ntoken = \"t\"\n",
       "field \"RedisURL\": required but not set\nfield \"RedisURL\": must not be empty"},
      {std::string("http_port = 0\n") + kMinimal, ""},  // zero is absent: 7070
      {std::string("http_port = -5\n") + kMinimal,
       "field \"HttpPort\": value -5 is less than minimum 1"},
      {std::string(kMinimal) + "[tls]\ncert_file = \"c.pem\"\n",
       "both tls.cert_file and tls.key_file must be provided to enable HTTPS"},
      {std::string(kMinimal) + "[tls]\nkey_file = \"k.pem\"\n",
       "both tls.cert_file and tls.key_file must be provided to enable HTTPS"},
      {std::string(kMinimal) + "[pprof]\npassword = \"pw\"\n",
       "field \"Pprof.Username\": required but not set"},
  };
  for (const auto& c : cases) {
    auto cfg = config::LoadBytes<Config>(c.toml);
    EXPECT_EQ(cfg.ok() ? "" : cfg.error().Text(), c.want) << c.toml;
  }
}

TEST(ConfigTest, ValidateAlone) {
  Config cfg;
  EXPECT_FALSE(cfg.Validate());
  cfg.TLS.CertFile = "c.pem";
  EXPECT_EQ(cfg.Validate().Text(),
            "both tls.cert_file and tls.key_file must be provided to enable HTTPS");
  cfg.TLS.KeyFile = "k.pem";
  EXPECT_FALSE(cfg.Validate());
}

}  // namespace
}  // namespace velto::api
