// The whole pipeline against a collector we did not write: InitGrafana exports to the Node
// receiver, which decodes each body with the official OTLP definitions.
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <map>
#include <set>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_testing.h"
#include "pkg/logger/loggertest/loggertest.h"
#include "pkg/otel/metrics/metrics.h"
#include "pkg/otel/otel.h"
#include "pkg/otel/oteltest/oteltest.h"
#include "pkg/otel/report.h"
#include "pkg/otel/tracing/tracing.h"

namespace velto::otel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using oteltest::OtlpReceiver;

constexpr char kSecret[] = "s3cret-token";

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Quick retries and a short CPU sample, so tests stay fast; intervals long enough that
// only shutdown (or a test that wants it) exports.
InitOptions FastOptions(EnvLookup env) {
  InitOptions o;
  o.env = std::move(env);
  o.retry = RetryPolicy{.initialInterval = 20ms, .maxInterval = 100ms, .maxElapsed = 10s};
  o.spanInterval = 1h;
  o.logInterval = 1h;
  o.metricInterval = 1h;
  o.cpuSample = 50ms;
  return o;
}

Config TestConfig(std::shared_ptr<prometheus::Collectable> registry = nullptr) {
  return Config{.InstanceID = "ins_test1",
                .CloudRegion = "eu-central-1",
                .Application = "api",
                .TraceSampleRate = 1.0,
                .PrometheusGatherer = std::move(registry)};
}

// Every item of `field` under `resourceKey`/`scopeKey` of all requests, with its scope name.
std::vector<std::pair<std::string, json>> Items(const json& requests, const char* resourceKey,
                                                const char* scopeKey, const char* field) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& r : requests) {
    if (!r.contains("body")) continue;
    for (const auto& rs : r["body"].value(resourceKey, json::array())) {
      for (const auto& ss : rs.value(scopeKey, json::array())) {
        std::string scope = ss.contains("scope") ? ss["scope"].value("name", "") : "";
        for (const auto& item : ss.value(field, json::array())) out.emplace_back(scope, item);
      }
    }
  }
  return out;
}

std::map<std::string, json> Attrs(const json& list) {
  std::map<std::string, json> out;
  for (const auto& kv : list) out[kv["key"]] = kv["value"];
  return out;
}

// A clean process logger whose text lines go nowhere; restored afterwards.
struct QuietLogger {
  QuietLogger() {
    logger::testonly::Reset(logger::NewTextHandler(logger::Level::kError, [](std::string_view) {}));
  }
  ~QuietLogger() {
    logger::testonly::Reset();
    tracing::SetGlobalTraceProvider(nullptr);
  }
};

TEST(Export, TracesLogsAndMetricsReachTheCollector) {
  QuietLogger quiet;
  OtlpReceiver receiver;
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildCounter()
      .Name("velto_http_requests_total")
      .Help("Requests.")
      .Register(*registry)
      .Add({{"status", "200"}})
      .Increment(2);
  prometheus::BuildHistogram()
      .Name("velto_http_request_latency_seconds")
      .Help("Latency.")
      .Register(*registry)
      .Add({}, prometheus::Histogram::BucketBoundaries{0.1, 1})
      .Observe(0.5);

  auto shutdown = InitGrafanaWithOptions(
      Context::Background(), TestConfig(registry),
      FastOptions(Env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.BaseUrl()},
                       {"OTEL_EXPORTER_OTLP_HEADERS",
                        std::string("x-tenant=acme,authorization=Bearer%20") + kSecret},
                       {"OTEL_RESOURCE_ATTRIBUTES", "service.name=wrong,deployment.environment=ci"},
                       {"OTEL_SERVICE_NAME", "also-wrong"}})));
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Text();

  auto [ctx, root] = tracing::Start(Context::Background(), "POST /v1/deploy.createDeployment",
                                    {.kind = tracing::SpanKind::kServer});
  auto [ctx2, child] = tracing::Start(ctx, "keys.getApiKey");
  child.SetAttributes({{"cache", "miss"}, {"attempt", 2}, {"ratio", 0.5}, {"hit", false}});
  tracing::RecordError(child, errors::New("key not found"));
  child.End();
  root.End();
  logger::Debug("not exported");
  logger::Info("deployment created", "deployment_id", "d_1", logger::Group("instance", "id", "i"),
               logger::Group("auth", "workspace_id", "ws_2", "root_key_id", "key_1"),
               logger::Group("auth", "type", "ROOT_KEY", "workspace_id", "ws_2"));
  logger::Warn("slow control plane");

  ASSERT_FALSE((*shutdown)(Context::Background()));

  // Traces.
  json traces = receiver.Requests("/v1/traces");
  ASSERT_FALSE(traces.empty());
  for (const auto& r : traces) {
    EXPECT_TRUE(r["gzip"].get<bool>());
    EXPECT_EQ(r["headers"]["content-type"], "application/x-protobuf");
    EXPECT_EQ(r["headers"]["x-tenant"], "acme");
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kSecret);
    ASSERT_TRUE(r.contains("body")) << r.dump();
    auto res = Attrs(r["body"]["resourceSpans"][0]["resource"]["attributes"]);
    EXPECT_EQ(res["service.namespace"]["stringValue"], "velto");
    EXPECT_EQ(res["service.name"]["stringValue"], "api");
    EXPECT_EQ(res["service.instance.id"]["stringValue"], "ins_test1");
    EXPECT_EQ(res["cloud.region"]["stringValue"], "eu-central-1");
    EXPECT_TRUE(res.count("service.version"));
    EXPECT_EQ(res["deployment.environment"]["stringValue"], "ci");
  }
  auto spans = Items(traces, "resourceSpans", "scopeSpans", "spans");
  ASSERT_EQ(spans.size(), 2u);
  const json& c = spans[0].second;
  const json& p = spans[1].second;
  EXPECT_EQ(spans[0].first, "main");
  EXPECT_EQ(c["name"], "keys.getApiKey");
  EXPECT_EQ(p["name"], "POST /v1/deploy.createDeployment");
  EXPECT_EQ(p["kind"], "SPAN_KIND_SERVER");
  EXPECT_EQ(c["kind"], "SPAN_KIND_INTERNAL");
  EXPECT_EQ(c["traceId"], root.Context().traceId.Hex());
  EXPECT_EQ(c["parentSpanId"], p["spanId"]);
  EXPECT_EQ(p["spanId"], root.Context().spanId.Hex());
  EXPECT_FALSE(p.contains("parentSpanId"));
  EXPECT_EQ(c["status"]["code"], "STATUS_CODE_ERROR");
  EXPECT_EQ(c["status"]["message"], "key not found");
  EXPECT_FALSE(p.contains("status") && p["status"].contains("code"));
  auto attrs = Attrs(c["attributes"]);
  EXPECT_EQ(attrs["cache"]["stringValue"], "miss");
  EXPECT_EQ(attrs["attempt"]["intValue"], "2");
  EXPECT_EQ(attrs["ratio"]["doubleValue"], 0.5);
  EXPECT_EQ(attrs["hit"]["boolValue"], false);
  EXPECT_GE(std::stoull(c["endTimeUnixNano"].get<std::string>()),
            std::stoull(c["startTimeUnixNano"].get<std::string>()));

  // Logs: info and above only, with their severities, attributes and scope.
  auto logs = Items(receiver.Requests("/v1/logs"), "resourceLogs", "scopeLogs", "logRecords");
  std::vector<std::string> bodies;
  for (const auto& [scope, rec] : logs) {
    bodies.push_back(rec["body"]["stringValue"]);
    EXPECT_EQ(scope, "api");
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"deployment created", "slow control plane"}));
  EXPECT_EQ(logs[0].second["severityNumber"], "SEVERITY_NUMBER_INFO");
  EXPECT_EQ(logs[0].second["severityText"], "INFO");
  EXPECT_EQ(logs[1].second["severityNumber"], "SEVERITY_NUMBER_WARN");
  auto logAttrs = Attrs(logs[0].second["attributes"]);
  EXPECT_EQ(logAttrs["deployment_id"]["stringValue"], "d_1");
  EXPECT_EQ(logAttrs["instance"]["kvlistValue"]["values"][0]["key"], "id");
  EXPECT_TRUE(logAttrs.count("code.filepath"));
  // Keys are unique in a record and in each list inside it: the two auth groups arrive as one.
  const json& recordAttrs = logs[0].second["attributes"];
  EXPECT_EQ(logAttrs.size(), recordAttrs.size()) << recordAttrs.dump();
  std::vector<std::string> authKeys;
  for (const auto& kv : logAttrs["auth"]["kvlistValue"]["values"]) authKeys.push_back(kv["key"]);
  EXPECT_EQ(authKeys, (std::vector<std::string>{"workspace_id", "root_key_id", "type"}));

  // Metrics: the bridged registry and the host gauges.
  auto metrics =
      Items(receiver.Requests("/v1/metrics"), "resourceMetrics", "scopeMetrics", "metrics");
  std::map<std::string, std::pair<std::string, json>> byName;
  for (const auto& [scope, m] : metrics) byName[m["name"]] = {scope, m};
  ASSERT_TRUE(byName.count("velto_http_requests_total"));
  const json& sum = byName["velto_http_requests_total"].second["sum"];
  EXPECT_TRUE(sum["isMonotonic"].get<bool>());
  EXPECT_EQ(sum["aggregationTemporality"], "AGGREGATION_TEMPORALITY_CUMULATIVE");
  EXPECT_EQ(sum["dataPoints"][0]["asDouble"], 2.0);
  EXPECT_EQ(Attrs(sum["dataPoints"][0]["attributes"])["status"]["stringValue"], "200");
  const json& hist = byName["velto_http_request_latency_seconds"].second["histogram"];
  EXPECT_EQ(hist["dataPoints"][0]["bucketCounts"], json({"0", "1", "0"}));
  EXPECT_EQ(hist["dataPoints"][0]["explicitBounds"], json({0.1, 1.0}));
  EXPECT_EQ(hist["dataPoints"][0]["count"], "1");
  for (const char* gauge : {"resources_cpu_percent", "resources_memory_percent"}) {
    ASSERT_TRUE(byName.count(gauge)) << gauge;
    EXPECT_EQ(byName[gauge].first, "api");
    const json& point = byName[gauge].second["gauge"]["dataPoints"][0];
    EXPECT_GE(point["asDouble"].get<double>(), 0.0);
    EXPECT_LE(point["asDouble"].get<double>(), 100.0);
  }

  // A second shutdown does nothing and sends nothing.
  const size_t before = receiver.Requests().size();
  EXPECT_FALSE((*shutdown)(Context::Background()));
  EXPECT_EQ(receiver.Requests().size(), before);
}

TEST(Export, RetryableAnswersAreRetriedAndOthersAreNot) {
  QuietLogger quiet;
  loggertest::Lines lines;
  OtlpReceiver receiver;
  auto options = FastOptions(Env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.BaseUrl()},
                                  {"OTEL_EXPORTER_OTLP_HEADERS", std::string("k=") + kSecret}}));
  options.spanInterval = 50ms;
  auto shutdown = InitGrafanaWithOptions(Context::Background(), TestConfig(), options);
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Text();

  // 503, 429 and 502 are retried until the span gets through.
  receiver.Plan(R"({"statuses":[503,429,502]})");
  auto [c1, first] = tracing::Start(Context::Background(), "retried");
  first.End();
  ASSERT_TRUE(receiver.WaitFor("/v1/traces", [](const json& rs) {
    return !rs.empty() && rs.back().value("status", 0) == 200;
  }));
  json traces = receiver.Requests("/v1/traces");
  ASSERT_EQ(traces.size(), 4u);
  EXPECT_EQ(traces[0]["status"], 503);
  EXPECT_EQ(traces[3]["status"], 200);

  // 400 is final: one attempt, the batch is dropped and the failure warned of.
  receiver.Plan(R"({"statuses":[400]})");
  auto [c2, second] = tracing::Start(Context::Background(), "refused");
  second.End();
  ASSERT_TRUE(receiver.WaitFor("/v1/traces", [](const json& rs) { return rs.size() == 5; }));
  ASSERT_FALSE((*shutdown)(Context::Background()));
  EXPECT_EQ(receiver.Requests("/v1/traces").size(), 5u);
  EXPECT_TRUE(lines.Has("msg=\"otel: telemetry dropped\" dropped.spans=1 "));
  EXPECT_TRUE(lines.Has("/v1/traces: status 400\"")) << lines.All();
  EXPECT_EQ(lines.All().find(kSecret), std::string::npos) << lines.All();
}

// Every status a collector may answer, against the retried ones written out here: a status
// added to the rule, or one dropped from it, fails.
TEST(Export, RetryableStatusesAreExactlyTheFour) {
  const std::set<long> retried = {429, 502, 503, 504};
  for (long status = 0; status <= 999; ++status) {
    EXPECT_EQ(RetryableStatus(status), retried.count(status) > 0) << status;
  }
}

TEST(Export, RetryAfterOfTheCollectorIsHonoured) {
  QuietLogger quiet;
  OtlpReceiver receiver;
  auto options = FastOptions(Env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.BaseUrl()}}));
  auto shutdown = InitGrafanaWithOptions(Context::Background(), TestConfig(), options);
  ASSERT_TRUE(shutdown.ok());
  receiver.Plan(R"({"statuses":[503],"retryAfter":"1"})");
  auto [ctx, span] = tracing::Start(Context::Background(), "later");
  span.End();
  ASSERT_FALSE((*shutdown)(Context::Background()));
  // Whichever export came first got the 503; its retry waited as asked.
  json all = receiver.Requests();
  size_t refused = 0;
  while (refused < all.size() && all[refused].value("status", 0) != 503) ++refused;
  ASSERT_LT(refused, all.size()) << all.dump();
  const std::string path = all[refused]["path"];
  size_t retry = refused + 1;
  while (retry < all.size() && all[retry]["path"] != path) ++retry;
  ASSERT_LT(retry, all.size()) << all.dump();
  EXPECT_EQ(all[retry]["status"], 200);
  // Our own back-off here is 20 ms; the collector asked for a second.
  EXPECT_GE(all[retry]["at"].get<int64_t>() - all[refused]["at"].get<int64_t>(), 900);
}

// The runner gives its clean-ups a minute; the telemetry flush must not take it, whatever
// the retry policy, and says once what it let go.
TEST(Export, ShutdownWithADeadOrHangingCollectorEndsWithinItsBudget) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "hanging collector" : "dead collector");
    QuietLogger quiet;
    OtlpReceiver receiver;
    std::string endpoint = receiver.BaseUrl();
    if (hang) {
      receiver.Plan(R"({"hang":true})");
    } else {
      endpoint = "http://127.0.0.1:" + std::to_string(oteltest::DeadPort());
    }
    auto options = FastOptions(Env({{"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint}}));
    options.retry = RetryPolicy{};  // the real back-off: 5 s and more between attempts
    std::vector<std::string> reports;
    auto previous = SetErrorReporter([&](const Error& e) { reports.push_back(e.Text()); });
    auto shutdown = InitGrafanaWithOptions(Context::Background(), TestConfig(), options);
    ASSERT_TRUE(shutdown.ok());
    for (int i = 0; i < 10; ++i) {
      auto [ctx, span] = tracing::Start(Context::Background(), "lost");
      span.End();
    }
    logger::Info("lost too");

    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    const auto start = std::chrono::steady_clock::now();
    Error err = (*shutdown)(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    // The budget is 5 s and the retries alone would take a minute: 30 s leaves a loaded
    // machine its margin and still tells the two apart.
    EXPECT_LT(took, 30s);
    ASSERT_TRUE(err);
    if (hang) {
      EXPECT_TRUE(errors::Is(err, DeadlineExceeded())) << err.Text();
    } else {
      // No answer and no time for the next attempt: given up, at once or (on a machine too
      // loaded to get there first) at the end of the budget.
      EXPECT_TRUE(err.Text().find("Couldn't connect to server") != std::string::npos ||
                  errors::Is(err, DeadlineExceeded()))
          << err.Text();
    }
    ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
    EXPECT_EQ(reports[0].rfind("telemetry not delivered at shutdown: 10 spans, 1 log record and "
                               "the last metrics dropped: ",
                               0),
              0u)
        << reports[0];
    EXPECT_EQ(reports[0], err.Text());
    // Every pipeline was still asked to stop: a second call has nothing left to do.
    EXPECT_FALSE((*shutdown)(Context::Background()));
    EXPECT_EQ(reports.size(), 1u);
    SetErrorReporter(previous);
  }
}

// The set-up hands every pipeline the one monitor: a dead collector is warned of while the
// server runs, and what it lets go counted.
TEST(Export, ADeadCollectorIsWarnedOfWhileTheServerRuns) {
  loggertest::Lines lines;
  auto options = FastOptions(Env({{"OTEL_EXPORTER_OTLP_ENDPOINT",
                                   "http://127.0.0.1:" + std::to_string(oteltest::DeadPort())}}));
  options.retry = RetryPolicy{.enabled = false};
  options.spanInterval = 50ms;
  auto shutdown = InitGrafanaWithOptions(Context::Background(), TestConfig(), options);
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Text();
  auto [ctx, span] = tracing::Start(Context::Background(), "lost");
  span.End();
  ASSERT_TRUE(lines.WaitFor("msg=\"otel: telemetry dropped\" dropped.spans=1 "));
  EXPECT_EQ(metrics::TelemetryDropped.WithLabelValues("spans").Value(), 1);
  EXPECT_TRUE((*shutdown)(Context::Background()));
  tracing::SetGlobalTraceProvider(nullptr);
}

TEST(Export, TraceExporterFailureKeepsTheLogBridge) {
  QuietLogger quiet;
  OtlpReceiver receiver;
  auto options = FastOptions(Env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.BaseUrl()},
                                  {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://collector/x"}}));
  options.logInterval = 50ms;
  auto shutdown = InitGrafanaWithOptions(Context::Background(), TestConfig(), options);
  ASSERT_FALSE(shutdown.ok());
  EXPECT_EQ(shutdown.error().Text(),
            "failed to create trace exporter: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT is not an http "
            "or https URL: ftp://collector/x");
  EXPECT_EQ(tracing::GlobalTraceProvider(), nullptr);

  logger::Info("still exported");
  EXPECT_TRUE(receiver.WaitFor("/v1/logs", [](const json& rs) {
    for (const auto& [scope, rec] : Items(rs, "resourceLogs", "scopeLogs", "logRecords")) {
      if (rec["body"]["stringValue"] == "still exported") return true;
    }
    return false;
  }));
}

TEST(Export, MalformedResourceVariableFailsFirst) {
  QuietLogger quiet;
  auto shutdown =
      InitGrafanaWithOptions(Context::Background(), TestConfig(),
                             FastOptions(Env({{"OTEL_RESOURCE_ATTRIBUTES", "novalue"}})));
  ASSERT_FALSE(shutdown.ok());
  EXPECT_EQ(shutdown.error().Text(),
            "failed to create resource: malformed OTEL_RESOURCE_ATTRIBUTES: missing \"=\" in "
            "entry 1");
}

}  // namespace
}  // namespace velto::otel
