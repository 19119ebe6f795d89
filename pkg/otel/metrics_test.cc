/*
 * Runs a periodic reader with a real meter provider and a fake exporter through its whole life:
 * registration, timer exports, shutdown, and a collection after it. The error reporter is replaced
 * for the duration, so that the failure of one gauge can be checked by its text. The fake counts
 * its shutdowns instead of ignoring repeated ones, which makes each call to it visible.
 */
#include "pkg/otel/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/otel/report.h"

namespace velto::otel {
namespace {

using namespace std::chrono_literals;

class FakeMetricExporter : public MetricExporter {
 public:
  Error Export(const Context&, const std::vector<ScopeMetrics>& metrics) override {
    std::lock_guard lock(mu);
    exports.push_back(metrics);
    return Error();
  }
  Error Shutdown(const Context&) override {
    std::lock_guard lock(mu);
    ++shutdowns;
    return Error();
  }
  size_t Exports() {
    std::lock_guard lock(mu);
    return exports.size();
  }
  std::mutex mu;
  std::vector<std::vector<ScopeMetrics>> exports;
  int shutdowns = 0;
};

TEST(PeriodicReader, CollectsOnItsIntervalAndOnceMoreAtShutdown) {
  std::vector<std::string> reported;
  std::mutex rmu;
  // The callback refers to locals of this test, so the previous reporter is put back before they
  // go out of scope. It locks because the reader's thread reports too.
  auto previous = SetErrorReporter([&](const Error& e) {
    std::lock_guard lock(rmu);
    reported.push_back(e.Text());
  });
  auto exporter = std::make_shared<FakeMetricExporter>();
  auto meters = std::make_shared<MeterProvider>();
  ASSERT_FALSE(meters->RegisterFloat64ObservableGauge(
      "api", "resources_memory_percent", [](const Context&) -> Result<double> { return 42.5; }));
  ASSERT_FALSE(meters->RegisterFloat64ObservableGauge(
      "api", "resources_cpu_percent",
      [](const Context&) -> Result<double> { return errors::New("no cpu data"); }));
  Error dup = meters->RegisterFloat64ObservableGauge(
      "api", "resources_cpu_percent", [](const Context&) -> Result<double> { return 1.0; });
  // An Error is true when it holds a failure. The refused callback, which would return 1.0, must
  // not replace the failing one.
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "instrument resources_cpu_percent already registered on meter api");

  auto reader = std::make_shared<PeriodicReader>(
      exporter, std::vector<std::shared_ptr<MetricProducer>>{meters}, 20ms, 5s);
  meters->SetReader(reader);

  // The timer exports without anybody asking.
  for (int i = 0; i < 3000 && exporter->Exports() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The loop above polls up to 3000 times at 5 ms, so it gives up after roughly 15 s.
  ASSERT_GE(exporter->Exports(), 2u);
  {
    std::lock_guard lock(exporter->mu);
    const auto& first = exporter->exports[0];
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].scope.name, "api");
    // The failing gauge has no value in this collection; the other one has.
    ASSERT_EQ(first[0].metrics.size(), 1u);
    EXPECT_EQ(first[0].metrics[0].name, "resources_memory_percent");
    EXPECT_EQ(first[0].metrics[0].kind, MetricKind::kGauge);
    EXPECT_EQ(std::get<double>(first[0].metrics[0].numbers[0].value), 42.5);
  }

  // The shutdown order of the telemetry set-up: provider, then reader, then exporter.
  const size_t before = exporter->Exports();
  // Shuts the reader down as well, and through it the exporter; the reader's own call below then
  // finds it stopped and exports nothing.
  EXPECT_FALSE(meters->Shutdown(Context::Background()));
  EXPECT_FALSE(reader->Shutdown(Context::Background()));
  EXPECT_FALSE(exporter->Shutdown(Context::Background()));
  EXPECT_EQ(exporter->Exports(), before + 1);  // the last collection
  {
    std::lock_guard lock(exporter->mu);
    EXPECT_EQ(exporter->shutdowns, 2);  // once by the reader, once directly (a no-op for real ones)
  }
  std::vector<ScopeMetrics> after;
  EXPECT_FALSE(meters->Produce(Context::Background(), after));
  EXPECT_TRUE(after.empty());

  SetErrorReporter(previous);
  std::lock_guard lock(rmu);
  ASSERT_FALSE(reported.empty());
  // Each layer puts its name in front: Produce wraps the callback's error with the gauge name,
  // CollectAndExport adds "metric collection".
  EXPECT_EQ(reported[0], "metric collection: resources_cpu_percent: no cpu data");
}

}  // namespace
}  // namespace velto::otel
