/*
 * Checks how exporter settings and resource attributes are derived from environment variables,
 * without reading the real process environment. A test describes its variables as a map, wraps the
 * map with Env and passes the resulting lookup to ExporterConfigFromEnv or BuildResource.
 * Successful results are compared field by field and failures by their exact text, so a reworded
 * message has to be changed here as well. The tests share no state and can run in any order.
 */
#include "pkg/otel/otlp_env.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/otel/resource.h"

namespace velto::otel {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// A missing name gives nullopt while a name mapped to "" gives an empty string, which lets a case
// tell unset from set but empty.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExporterConfigFromEnv, EndpointsPerSignalAndGeneric) {
  struct Case {
    std::map<std::string, std::string> env;
    Signal signal;
    std::string want;
  } cases[] = {
      {{}, Signal::kTraces, "http://localhost:4318/v1/traces"},
      {{}, Signal::kMetrics, "http://localhost:4318/v1/metrics"},
      {{}, Signal::kLogs, "http://localhost:4318/v1/logs"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otlp.example:4318/"}},
       Signal::kLogs,
       "https://otlp.example:4318/v1/logs"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1/base"}},
       Signal::kTraces,
       "http://c:1/base/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:2/custom"}},
       Signal::kTraces,
       "http://t:2/custom"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:2/custom"}},
       Signal::kMetrics,
       "http://c:1/v1/metrics"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""}},
       Signal::kTraces,
       "http://localhost:4318/v1/traces"},
  };
  for (const auto& c : cases) {
    auto cfg = ExporterConfigFromEnv(c.signal, Env(c.env));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->url, c.want);
  }
}

// The signal's own header list replaces the generic one instead of merging with it, so "a=1" is
// absent from the result. The fallback works per setting: the same call takes its headers from the
// LOGS variable and its time-out from the generic one. Blanks around keys and values are trimmed,
// the trailing commas add no entries, and decoding follows the split, so "tenant%3D1" keeps its
// "=" inside the value.
TEST(ExporterConfigFromEnv, HeadersTimeoutAndFiles) {
  auto cfg = ExporterConfigFromEnv(
      Signal::kLogs, Env({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"},
                          {"OTEL_EXPORTER_OTLP_LOGS_HEADERS",
                           " Authorization = Basic%20dXNlcjpwYXNz , x-scope=tenant%3D1,,"},
                          {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                          {"OTEL_EXPORTER_OTLP_LOGS_CERTIFICATE", "/etc/ca.pem"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(cfg->headers,
            (Headers{{"Authorization", "Basic dXNlcjpwYXNz"}, {"x-scope", "tenant=1"}}));
  EXPECT_EQ(cfg->timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(cfg->caFile, "/etc/ca.pem");

  // With no signal-specific list the generic headers apply, and the time-out falls back to its
  // default.
  auto generic =
      ExporterConfigFromEnv(Signal::kTraces, Env({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"}}));
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(generic->headers, (Headers{{"a", "1"}}));
  EXPECT_EQ(generic->timeout, std::chrono::milliseconds(10000));
}

// A header error gives the entry's position, counted from 1, in place of its text: "ok=1,=s3cret"
// fails as entry 2. An endpoint is echoed after its user information is removed, and a time-out is
// echoed as written.
TEST(ExporterConfigFromEnv, ErrorsNameTheVariableButNeverAHeaderValue) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://c/x"}},
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT is not an http or https URL: ftp://c/x"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4318"}},
       "OTEL_EXPORTER_OTLP_ENDPOINT is not an http or https URL: collector:4318"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "gopher://user:s3cret@c/x"}},
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT is not an http or https URL: gopher://c/x"},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "Authorization: Bearer s3cret"}},
       "malformed OTEL_EXPORTER_OTLP_HEADERS: missing \"=\" in entry 1"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "ok=1,=s3cret"}},
       "malformed OTEL_EXPORTER_OTLP_TRACES_HEADERS: empty key in entry 2"},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"}},
       "OTEL_EXPORTER_OTLP_TIMEOUT is not a positive number of milliseconds: \"10s\""},
  };
  for (const auto& c : cases) {
    auto cfg = ExporterConfigFromEnv(Signal::kTraces, Env(c.env));
    ASSERT_FALSE(cfg.ok()) << c.want;
    EXPECT_EQ(cfg.error().Text(), c.want);
    // Checked apart from the exact text, so that editing an expected message cannot let the secret
    // in unnoticed.
    EXPECT_EQ(cfg.error().Text().find("s3cret"), std::string::npos);
  }
}

TEST(RedactUrl, DropsUserInformation) {
  EXPECT_EQ(RedactUrl("https://user:pw@otlp.example:4318/v1/traces"),
            "https://otlp.example:4318/v1/traces");
  // An "@" after the first slash of the path belongs to the path and must stay.
  EXPECT_EQ(RedactUrl("http://c:1/a@b"), "http://c:1/a@b");
  EXPECT_EQ(RedactUrl("http://c:1"), "http://c:1");
}

// The five attributes built from the options come first, then those from the environment whose
// keys are not taken yet: "service.name" and "cloud.region" are dropped, "deployment.environment"
// and "team" are kept in their order. The vector comparison checks this order too. "a%2Cb" stays
// one value because the list is split at commas before decoding.
TEST(BuildResource, OurAttributesComeFirstAndWinOverTheEnvironment) {
  auto res = BuildResource(
      {.application = "api", .version = "1.2.3", .instanceId = "ins_1", .cloudRegion = "eu"},
      Env({{"OTEL_RESOURCE_ATTRIBUTES",
            "service.name=fromenv,deployment.environment=prod,cloud.region=us,team=a%2Cb"},
           {"OTEL_SERVICE_NAME", "also-ignored"}}));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : res->attributes) {
    // std::get throws if an attribute holds something other than a string, so this also checks the
    // value's type.
    got.emplace_back(a.key, std::get<std::string>(a.value.value()));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"service.namespace", "velto"},
                     {"service.name", "api"},
                     {"service.version", "1.2.3"},
                     {"service.instance.id", "ins_1"},
                     {"cloud.region", "eu"},
                     {"deployment.environment", "prod"},
                     {"team", "a,b"},
                 }));
}

// A bad attribute list fails the whole call; it is not skipped in favour of the attributes given
// in code.
TEST(BuildResource, MalformedEnvironmentIsAnError) {
  auto res = BuildResource({.application = "api"}, Env({{"OTEL_RESOURCE_ATTRIBUTES", "novalue"}}));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "malformed OTEL_RESOURCE_ATTRIBUTES: missing \"=\" in entry 1");
}

}  // namespace
}  // namespace velto::otel
