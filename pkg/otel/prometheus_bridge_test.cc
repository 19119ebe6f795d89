/*
 * Runs the bridge against real Prometheus registries and inspects the OTLP data it produces. One
 * test registers a counter, a gauge, a histogram and a summary, gives each a single value, and
 * follows them through Produce; the other starts from an empty registry. Families are looked up by
 * name, so the tests do not depend on the order in which the registry returns them.
 */
#include "pkg/otel/prometheus_bridge.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

namespace velto::otel {
namespace {

// The pointer leads into sm and is valid while its metrics are unchanged. It is null for a missing
// name, so callers assert on it before reading through it.
const MetricData* Find(const ScopeMetrics& sm, std::string_view name) {
  for (const auto& m : sm.metrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

TEST(PrometheusBridge, ConvertsEveryKindOfFamily) {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildCounter()
      .Name("velto_http_requests_total")
      .Help("Total requests.")
      .Register(*registry)
      .Add({{"method", "GET"}, {"status", "200"}})
      .Increment(3);
  prometheus::BuildGauge()
      .Name("velto_cache_size")
      .Help("Size.")
      .Register(*registry)
      .Add({})
      .Set(42);
  prometheus::BuildHistogram()
      .Name("velto_latency_seconds")
      .Help("Latency.")
      .Register(*registry)
      .Add({{"path", "/v1/x"}}, prometheus::Histogram::BucketBoundaries{0.1, 1})
      .Observe(0.05);
  prometheus::BuildSummary()
      .Name("velto_sizes")
      .Help("Sizes.")
      .Register(*registry)
      .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}})
      .Observe(7);

  PrometheusBridge bridge(registry);
  std::vector<ScopeMetrics> out;
  // An Error converts to true on failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(bridge.Produce(Context::Background(), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].scope.name, "prometheus-bridge");

  const MetricData* counter = Find(out[0], "velto_http_requests_total");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->kind, MetricKind::kSum);
  EXPECT_TRUE(counter->monotonic);
  EXPECT_EQ(counter->description, "Total requests.");
  ASSERT_EQ(counter->numbers.size(), 1u);
  // Prometheus values are doubles; std::get would throw if the point held another type.
  EXPECT_EQ(std::get<double>(counter->numbers[0].value), 3.0);
  EXPECT_EQ(counter->numbers[0].attributes,
            (std::vector<Attribute>{{"method", "GET"}, {"status", "200"}}));
  // The real process start varies from run to run, so the test checks just that it is set and not
  // later than the collection time.
  EXPECT_GT(counter->numbers[0].startUnixNano, 0u);
  EXPECT_LE(counter->numbers[0].startUnixNano, counter->numbers[0].timeUnixNano);

  const MetricData* gauge = Find(out[0], "velto_cache_size");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->kind, MetricKind::kGauge);
  EXPECT_EQ(std::get<double>(gauge->numbers[0].value), 42.0);

  const MetricData* hist = Find(out[0], "velto_latency_seconds");
  ASSERT_NE(hist, nullptr);
  EXPECT_EQ(hist->kind, MetricKind::kHistogram);
  ASSERT_EQ(hist->histograms.size(), 1u);
  EXPECT_EQ(hist->histograms[0].bounds, (std::vector<double>{0.1, 1}));
  // The observation 0.05 lies below the first bound, 0.1. Two finite bounds need three counts; the
  // last is for values above 1.
  EXPECT_EQ(hist->histograms[0].bucketCounts, (std::vector<uint64_t>{1, 0, 0}));
  EXPECT_EQ(hist->histograms[0].count, 1u);
  EXPECT_DOUBLE_EQ(hist->histograms[0].sum, 0.05);

  const MetricData* summary = Find(out[0], "velto_sizes");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->kind, MetricKind::kSummary);
  EXPECT_EQ(summary->summaries[0].count, 1u);
  ASSERT_EQ(summary->summaries[0].quantiles.size(), 1u);
  // With a single observation of 7, the median is 7 as well.
  EXPECT_EQ(summary->summaries[0].quantiles[0].second, 7);
}

// Nothing registered means no scope at all, not a scope with an empty metric list.
TEST(PrometheusBridge, NothingToExportFromAnEmptyRegistry) {
  PrometheusBridge bridge(std::make_shared<prometheus::Registry>());
  std::vector<ScopeMetrics> out;
  ASSERT_FALSE(bridge.Produce(Context::Background(), out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velto::otel
