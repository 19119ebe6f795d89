/*
 * Runs the real collectors against the test process itself, so values are checked by presence and
 * plausible bounds, not exact numbers. The last test installs a service registry and checks that
 * lazy metrics and collectors end up on one text page.
 */
#include "pkg/prometheus/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace velto::prommetrics {
namespace {

// Flattens a collection to name and value, checking on the way that each family has help and
// exactly one sample. An empty family makes at() throw.
std::map<std::string, double> Values(const prometheus::Collectable& c) {
  std::map<std::string, double> out;
  for (const auto& f : c.Collect()) {
    EXPECT_EQ(f.metric.size(), 1u) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    const auto& m = f.metric.at(0);
    out[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return out;
}

TEST(ProcessCollector, ReportsTheStandardProcessMetrics) {
  auto v = Values(*NewProcessCollector());
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    // Presence is checked before the lookups below, because operator[] adds a missing name with
    // value 0.
    EXPECT_EQ(v.count(name), 1u) << name;
  }
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GE(v["process_open_fds"], 3);  // stdin, stdout, stderr at least
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time is in whole seconds, so the computed start can be slightly off; one second of
  // slack covers that.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 3600) << "this test process started recently";
}

TEST(RuntimeCollector, ReportsThreadsAndHeap) {
  auto v = Values(*NewRuntimeCollector());
  EXPECT_GE(v["velto_runtime_threads"], 1);
  EXPECT_EQ(v.count("velto_runtime_heap_inuse_bytes"), 1u);
  EXPECT_EQ(v.count("velto_runtime_heap_system_bytes"), 1u);
}

TEST(Registry, ServiceRegistryExposesCollectorsAndPanics) {
  lazy::testonly::ResetRegistry();
  auto registry = NewRegistry();
  // Must precede the increment: PanicsTotal is a global that joins whichever registry is installed
  // at its first use.
  lazy::SetRegistry(registry);
  PanicsTotal.WithLabelValues("repeat.Every", "background").Increment();
  std::string text = registry->Text();
  EXPECT_NE(text.find("# HELP velto_internal_panics_total Total number of panics recovered in "
                      "HTTP handlers.\n"),
            std::string::npos);
  EXPECT_NE(text.find("velto_internal_panics_total{caller=\"repeat.Every\",path=\"background\"} 1"),
            std::string::npos)
      << text;
  // The leading newline ties the match to a sample line; on HELP and TYPE lines the name follows
  // other text. The trailing blank means the sample has no labels.
  EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos) << text;
  EXPECT_NE(text.find("\nvelto_runtime_threads "), std::string::npos) << text;
}

}  // namespace
}  // namespace velto::prommetrics
