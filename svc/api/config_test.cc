/*
 * Pins down how the service's configuration loads: defaults, explicit values, rule messages, the
 * example file, hints for mistyped keys and the generated key list. Most tests feed TOML text
 * through the config library with `Config` as the target type, so they cover the field table in
 * the header together with the loader. Expected messages and listings are compared as whole
 * strings, so a changed key, directive or field order shows up here.
 */
#include "svc/api/config.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"

#ifndef VELTO_API_EXAMPLE_CONFIG
#error "VELTO_API_EXAMPLE_CONFIG must name the example configuration file"
#endif

namespace velto::api {
namespace {

// Holds just the keys that must be given. Its position in a joined text matters: `redis_url` is a
// top-level key, so further top-level keys go in front, while tables are appended. A key placed
// after `[control]` would belong to that table.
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
  // The field table spells its defaults as text, apart from the constants; this comparison and the
  // one for the body size (10 * 1024 * 1024 = 10485760) keep the two in step.
  EXPECT_EQ(minimal->HttpPort, kDefaultHttpPort);
  EXPECT_EQ(minimal->Region, "unknown");
  EXPECT_EQ(minimal->MaxRequestBodySize, kDefaultMaxRequestBodySize);
  EXPECT_FALSE(minimal->TestMode);
  EXPECT_EQ(minimal->InstanceID, "");
  // An optional table that the file leaves out stays without a value, rather than being filled
  // with defaults.
  EXPECT_FALSE(minimal->Pprof.has_value());
  EXPECT_FALSE(minimal->Observability.Tracing.has_value());

  // Gives values that differ from the defaults wherever a key has one, so that a key bound to the
  // wrong field cannot pass by accident.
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
  // The duration is written as text with a unit, "2s", and arrives as a chrono value.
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

// Each case is a whole file and the exact error text it must give; an empty `want` means that it
// must load.
TEST(ConfigTest, RuleViolations) {
  struct Case {
    std::string toml;
    std::string want;
  };
  // The first case leaves out `redis_url`, which breaks both of its directives and gives two lines
  // in directive order. The TLS cases reach `Config::Validate` through the loader. The last shows
  // that the keys of an optional table become required once the table is present.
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
    // Streams the TOML on a mismatch, since the line number is the same for all cases.
    EXPECT_EQ(cfg.ok() ? "" : cfg.error().Text(), c.want) << c.toml;
  }
}

// The example takes its database address and control token from the environment, so both variables
// must be set before loading. The final argument 1 replaces a value already present in the
// developer's shell.
TEST(ConfigTest, TheExampleFileLoads) {
  ::setenv("VELTO_DATABASE_PRIMARY", "user:pw@tcp(127.0.0.1:3306)/velto?parseTime=true", 1);
  ::setenv("VELTO_CONTROL_TOKEN", "token", 1);
  auto cfg = config::Load<Config>(VELTO_API_EXAMPLE_CONFIG);
  ::unsetenv("VELTO_DATABASE_PRIMARY");
  ::unsetenv("VELTO_CONTROL_TOKEN");
  // Comes after the variables are removed: a failed ASSERT leaves the test at once and would
  // otherwise leave them set for later tests.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Database.Primary, "user:pw@tcp(127.0.0.1:3306)/velto?parseTime=true");
  EXPECT_EQ(cfg->Control.Token, "token");
  EXPECT_TRUE(cfg->Observability.Logging.has_value());
  EXPECT_FALSE(cfg->Observability.Tracing.has_value());
}

// Calls the method without the loader. A default `Config` passes although `RedisURL` is empty,
// because required keys are the loader's concern. An `Error` tests true when it holds an error, so
// EXPECT_FALSE means success.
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

namespace velto::api {
namespace {

// The typos an operator makes: each unknown key comes with the key that was meant.
TEST(ConfigTest, TyposOfTheServiceKeysNameTheKeyMeant) {
  // The mistyped `http_prot` stands before `kMinimal` to be a top-level key, and the mistyped
  // tables follow it.
  auto doc = config::ParseDocument("http_prot = 8080\n" + std::string(kMinimal) + R"(
[observability.loging]
sample_rate = 0.5
[observability.tracing]
sampel_rate = 0.1
[clickhouse]
ulr = "http://ch"
[logging]
[tracing]
sample_rate = 1
[metrics]
prometheus_port = 9090
[zzzzzzzz]
)");
  // Parsing alone accepts unknown keys; `UnknownKeys` is what finds them.
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  std::string text;
  for (const auto& k : config::UnknownKeys<Config>(*doc)) {
    // Top-level entries have an empty table name, so their lines start with " | ".
    text += k.table + " | " + k.key + " -> " + k.nearest + "\n";
  }
  // An unknown table is reported once, without its keys: `sample_rate` under `loging` gets no
  // line. A section written at top level is pointed to its nested place, as with `[logging]`, and
  // a name close to nothing gets an empty suggestion.
  EXPECT_EQ(text,
            " | http_prot -> http_port\n"
            "observability | loging -> logging\n"
            "observability.tracing | sampel_rate -> sample_rate\n"
            "clickhouse | ulr -> url\n"
            " | logging -> [observability.logging]\n"
            " | tracing -> [observability.tracing]\n"
            " | metrics -> [observability.metrics]\n"
            " | zzzzzzzz -> \n");
}

// `Describe` takes no configuration object; it works from the type alone, so optional tables are
// listed with their keys too.
TEST(ConfigTest, DescribeListsEveryKeyFromTheSameTable) {
  const auto docs = config::Describe<Config>();
  std::string text;
  for (const auto& d : docs)
    text += d.key + " | " + d.path + " | " + d.type + " | " + d.directives + "\n";
  // Lines follow the order of the field table, with a table's keys directly after the table
  // itself. Both `int` and `int64_t` appear as "integer". Adding, moving or changing a field means
  // updating this text.
  EXPECT_EQ(text,
            "instance_id | InstanceID | string | \n"
            "platform | Platform | string | \n"
            "image | Image | string | \n"
            "http_port | HttpPort | integer | default=7070,min=1,max=65535\n"
            "region | Region | string | default=unknown\n"
            "redis_url | RedisURL | string | required,nonempty\n"
            "test_mode | TestMode | boolean | default=false\n"
            "observability | Observability | table | \n"
            "observability.tracing | Observability.Tracing | optional table | \n"
            "observability.tracing.sample_rate | Observability.Tracing.SampleRate | float | "
            "default=0.25,min=0,max=1\n"
            "observability.logging | Observability.Logging | optional table | \n"
            "observability.logging.sample_rate | Observability.Logging.SampleRate | float | "
            "default=1.0,min=0,max=1\n"
            "observability.logging.slow_threshold | Observability.Logging.SlowThreshold | duration "
            "| default=1s\n"
            "observability.metrics | Observability.Metrics | optional table | \n"
            "observability.metrics.prometheus_port | Observability.Metrics.PrometheusPort | "
            "integer | \n"
            "max_request_body_size | MaxRequestBodySize | integer | default=10485760\n"
            "database | Database | table | \n"
            "database.primary | Database.Primary | string | required,nonempty\n"
            "database.readonly_replica | Database.ReadonlyReplica | string | \n"
            "clickhouse | ClickHouse | table | \n"
            "clickhouse.url | ClickHouse.URL | string | \n"
            "clickhouse.analytics_url | ClickHouse.AnalyticsURL | string | \n"
            "tls | TLS | table | \n"
            "tls.disabled | TLS.Disabled | boolean | \n"
            "tls.cert_file | TLS.CertFile | string | \n"
            "tls.key_file | TLS.KeyFile | string | \n"
            "control | Control | table | \n"
            "control.url | Control.URL | string | required\n"
            "control.token | Control.Token | string | required\n"
            "pprof | Pprof | optional table | \n"
            "pprof.username | Pprof.Username | string | required\n"
            "pprof.password | Pprof.Password | string | required\n");
}

}  // namespace
}  // namespace velto::api
