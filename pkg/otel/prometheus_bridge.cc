/*
 * Converts the metric families of a Prometheus registry into OTLP points. The process start is
 * worked out once, at construction, and given to each collection, so cumulative points keep the
 * same start from one export to the next. Produce collects the families, passes them through
 * ConvertPrometheus with that start and the current time, and appends the resulting scope if it
 * holds a metric. The bridge's members are not changed after construction.
 */
#include "pkg/otel/prometheus_bridge.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>

#include "pkg/base/parse.h"
#include "pkg/base/strings.h"

namespace velto::otel {
namespace {

std::vector<Attribute> Labels(const prometheus::ClientMetric& m) {
  std::vector<Attribute> out;
  out.reserve(m.label.size());
  for (const auto& l : m.label) out.push_back(Attribute{l.name, l.value});
  return out;
}

// When this process started, from /proc/self/stat and the boot time; now when unknown.
uint64_t ProcessStartUnixNano() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain blanks or ")", so the last ")"
  // is the one that ends it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return NowUnixNano();
  // Steps over ")" and the blank behind it, so the first word read is field 3 and the twentieth is
  // field 22.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 22 (starttime) is the 20th after the command name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  uint64_t startTicks = 0;
  if (ParseUint(field, startTicks) != ParseOutcome::kOk) return NowUnixNano();
  std::ifstream procStat("/proc/stat");
  std::string line;
  uint64_t bootTime = 0;
  while (std::getline(procStat, line)) {
    // "btime " is six characters long, hence substr(6); the rest is the boot time in seconds since
    // the epoch. A number that does not parse is put back to 0, which means unknown below.
    if (line.rfind("btime ", 0) == 0 &&
        ParseUint(TrimSpace(std::string_view(line).substr(6)), bootTime) != ParseOutcome::kOk) {
      bootTime = 0;
    }
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (bootTime == 0 || ticks <= 0) return NowUnixNano();
  // Start ticks count from boot. A boot time of 1700000000, 12345 ticks and 100 ticks per second
  // give 1700000123.45 s, then scaled to nanoseconds.
  long double secs = static_cast<long double>(bootTime) +
                     static_cast<long double>(startTicks) / static_cast<long double>(ticks);
  return static_cast<uint64_t>(secs * 1e9L);
}

}  // namespace

ScopeMetrics ConvertPrometheus(const std::vector<prometheus::MetricFamily>& families,
                               uint64_t start, uint64_t now) {
  ScopeMetrics out;
  out.scope.name = std::string(kPrometheusBridgeScope);
  for (const auto& f : families) {
    // A family without metrics would become a metric without points, so it is left out.
    if (f.metric.empty()) continue;
    MetricData m;
    m.name = f.name;
    m.description = f.help;
    switch (f.type) {
      case prometheus::MetricType::Counter:
        m.kind = MetricKind::kSum;
        m.monotonic = true;
        for (const auto& c : f.metric) {
          m.numbers.push_back(NumberPoint{Labels(c), start, now, c.counter.value});
        }
        break;
      case prometheus::MetricType::Gauge:
        m.kind = MetricKind::kGauge;
        for (const auto& c : f.metric) {
          // A gauge is a momentary value with no accumulation period, so its start time is 0,
          // unlike a counter's.
          m.numbers.push_back(NumberPoint{Labels(c), 0, now, c.gauge.value});
        }
        break;
      case prometheus::MetricType::Untyped:
        m.kind = MetricKind::kGauge;
        for (const auto& c : f.metric) {
          m.numbers.push_back(NumberPoint{Labels(c), 0, now, c.untyped.value});
        }
        break;
      case prometheus::MetricType::Histogram:
        m.kind = MetricKind::kHistogram;
        for (const auto& c : f.metric) {
          HistogramPoint p;
          p.attributes = Labels(c);
          p.startUnixNano = start;
          p.timeUnixNano = now;
          p.count = c.histogram.sample_count;
          p.sum = c.histogram.sample_sum;
          uint64_t previous = 0;
          for (const auto& b : c.histogram.bucket) {
            // Prometheus counts are cumulative over the buckets while OTLP wants each bucket's own
            // count: 2, 5, 9 becomes 2, 3, 4. A count below its predecessor gives 0, as the
            // unsigned subtraction would otherwise wrap to a huge number.
            uint64_t inBucket = b.cumulative_count >= previous ? b.cumulative_count - previous : 0;
            previous = b.cumulative_count;
            p.bucketCounts.push_back(inBucket);
            // The infinite bound is implied in OTLP and not stored, which leaves one more count
            // than bounds.
            if (!std::isinf(b.upper_bound)) p.bounds.push_back(b.upper_bound);
          }
          // The last bucket is (last bound, +Inf); add it when the registry left it out.
          if (p.bucketCounts.size() == p.bounds.size()) {
            // With bounds 0.1 and 1, cumulative counts 2 and 5 and a total of 9, the 4
            // observations above 1 go here, giving 2, 3, 4.
            p.bucketCounts.push_back(p.count >= previous ? p.count - previous : 0);
          }
          m.histograms.push_back(std::move(p));
        }
        break;
      case prometheus::MetricType::Summary:
        m.kind = MetricKind::kSummary;
        for (const auto& c : f.metric) {
          SummaryPoint p;
          p.attributes = Labels(c);
          p.startUnixNano = start;
          p.timeUnixNano = now;
          p.count = c.summary.sample_count;
          p.sum = c.summary.sample_sum;
          for (const auto& q : c.summary.quantile) p.quantiles.emplace_back(q.quantile, q.value);
          m.summaries.push_back(std::move(p));
        }
        break;
      default:
        // Continues the loop over families, not just the switch, so a family of another type never
        // reaches the push_back below.
        continue;
    }
    out.metrics.push_back(std::move(m));
  }
  return out;
}

PrometheusBridge::PrometheusBridge(std::shared_ptr<prometheus::Collectable> source)
    : source_(std::move(source)), startUnixNano_(ProcessStartUnixNano()) {}

Error PrometheusBridge::Produce(const Context&, std::vector<ScopeMetrics>& out) {
  // A bridge without a source is allowed and produces nothing.
  if (!source_) return Error();
  ScopeMetrics sm = ConvertPrometheus(source_->Collect(), startUnixNano_, NowUnixNano());
  // A scope without metrics is not appended, so an empty registry leaves the output as it was.
  if (!sm.metrics.empty()) out.push_back(std::move(sm));
  return Error();
}

}  // namespace velto::otel
