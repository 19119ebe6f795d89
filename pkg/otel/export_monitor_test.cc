#include "pkg/otel/export_monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pkg/clock/clock.h"
#include "pkg/logger/loggertest/loggertest.h"
#include "pkg/otel/logs.h"
#include "pkg/otel/metrics.h"
#include "pkg/otel/metrics/metrics.h"
#include "pkg/otel/oteltest/oteltest.h"
#include "pkg/otel/otlp_http.h"
#include "pkg/otel/trace.h"

namespace velto::otel {
namespace {

using namespace std::chrono_literals;

constexpr char kWarning[] = "msg=\"otel: telemetry dropped\"";
constexpr char kRecovered[] = "msg=\"otel: telemetry export works again\"";

double DroppedTotal(const char* signal) {
  return metrics::TelemetryDropped.WithLabelValues(signal).Value();
}

// What the drop counter gained since it was made: the counter is the process's own, and
// the tests of one program share it.
class DroppedSince {
 public:
  double operator()(const char* signal) const { return DroppedTotal(signal) - start_.at(signal); }

 private:
  std::map<std::string, double> start_ = {{"spans", DroppedTotal("spans")},
                                          {"logs", DroppedTotal("logs")},
                                          {"metrics", DroppedTotal("metrics")}};
};

std::string Counts(int spans, int logRecords, int metricPoints) {
  return " dropped.spans=" + std::to_string(spans) +
         " dropped.log_records=" + std::to_string(logRecords) +
         " dropped.metric_points=" + std::to_string(metricPoints);
}

// The three pipelines as the server builds them, with their own exporters to one address,
// driven by hand: each flush is one export, and the clock moves only when the test says.
struct Pipelines {
  explicit Pipelines(const std::string& baseUrl) {
    const RetryPolicy once{.enabled = false};
    const auto config = [&](const char* path) {
      return ExporterConfig{.url = baseUrl + path, .timeout = 10s};
    };
    spans = std::make_unique<BatchSpanProcessor>(
        std::make_shared<OtlpSpanExporter>(config("/v1/traces"), Resource{}, once),
        BatchOptions{.interval = 1h, .monitor = monitor, .signal = Signal::kTraces});
    logs = std::make_unique<BatchLogProcessor>(
        std::make_shared<OtlpLogExporter>(config("/v1/logs"), Resource{}, once),
        BatchOptions{.interval = 1h, .monitor = monitor, .signal = Signal::kLogs});
    auto meters = std::make_shared<MeterProvider>();
    EXPECT_FALSE(meters->RegisterFloat64ObservableGauge(
        "api", "resources_memory_percent", [](const Context&) -> Result<double> { return 42; }));
    reader = std::make_unique<PeriodicReader>(
        std::make_shared<OtlpMetricExporter>(config("/v1/metrics"), Resource{}, once),
        std::vector<std::shared_ptr<MetricProducer>>{meters}, 1h, 30s, monitor);
  }

  // One span and one log record exported, and every minute the metrics (one data point).
  void Export(bool metricsToo) {
    SpanData span;
    span.name = "request";
    spans->OnEnd(std::move(span));
    LogRecordData record;
    record.body = "served";
    logs->OnEmit(std::move(record));
    EXPECT_FALSE(spans->ForceFlush(Context::Background()));
    EXPECT_FALSE(logs->ForceFlush(Context::Background()));
    if (metricsToo) (void)reader->ForceFlush(Context::Background());
  }

  clock::TestClock clock;
  std::shared_ptr<ExportMonitor> monitor = std::make_shared<ExportMonitor>(clock);
  std::unique_ptr<BatchSpanProcessor> spans;
  std::unique_ptr<BatchLogProcessor> logs;
  std::unique_ptr<PeriodicReader> reader;
};

// A collector dead for three minutes: one warning at once, then one a minute, each with
// what was let go since the one before and why; one line when it answers again, on the
// same address.
TEST(ExportMonitor, ADeadCollectorIsToldOnceAMinuteAndItsReturnOnce) {
  loggertest::Lines lines;
  const DroppedSince dropped;
  const int port = oteltest::DeadPort();
  Pipelines p("http://127.0.0.1:" + std::to_string(port));

  // Every 15 s, as the span and log batchers export; the metrics every minute.
  for (int second = 0; second <= 180; second += 15) {
    p.Export(second % 60 == 0);
    p.clock.Tick(15s);
  }
  std::vector<std::string> warnings = lines.With(kWarning);
  ASSERT_EQ(warnings.size(), 4u) << lines.All();
  // The first export failed at once; each later warning a minute after the one before.
  const std::string want[] = {Counts(1, 0, 0), Counts(4, 4, 1), Counts(4, 4, 1), Counts(4, 4, 1)};
  for (size_t i = 0; i < warnings.size(); ++i) {
    SCOPED_TRACE(warnings[i]);
    EXPECT_NE(warnings[i].find("level=WARN"), std::string::npos);
    EXPECT_NE(warnings[i].find(std::string(kWarning) + want[i] + " error=\"failed to send to " +
                               "http://127.0.0.1:" + std::to_string(port) + "/v1/"),
              std::string::npos);
  }
  EXPECT_EQ(lines.Count(kRecovered), 0);
  EXPECT_EQ(dropped("spans"), 13);
  EXPECT_EQ(dropped("logs"), 13);
  EXPECT_EQ(dropped("metrics"), 4);

  // The collector is back where it was. Spans and logs get through first; the line waits
  // for the metrics, the last signal still failing.
  oteltest::OtlpReceiver collector(port);
  p.Export(false);
  EXPECT_EQ(lines.Count(kRecovered), 0) << lines.All();
  ASSERT_FALSE(p.reader->ForceFlush(Context::Background()));
  std::vector<std::string> back = lines.With(kRecovered);
  ASSERT_EQ(back.size(), 1u) << lines.All();
  EXPECT_NE(back[0].find("level=INFO"), std::string::npos) << back[0];
  // The log record and the data point of the last failed round were not warned of yet.
  EXPECT_NE(back[0].find(std::string(kRecovered) + " failing_for=3m15s" + Counts(0, 1, 1)),
            std::string::npos)
      << back[0];

  // Healthy again: nothing more to say, and nothing more counted.
  p.clock.Tick(2min);
  p.Export(true);
  EXPECT_EQ(lines.Count(kWarning), 4);
  EXPECT_EQ(lines.Count(kRecovered), 1);
  EXPECT_EQ(dropped("spans"), 13);
  EXPECT_EQ(collector.Requests("/v1/traces").size(), 2u);
  EXPECT_EQ(collector.Requests("/v1/metrics").size(), 2u);
}

// After its return the collector fails again, twice: the second spell is told like the
// first, from zero (its own drops, its own duration), and a spell shorter than the minute
// between warnings gets no line of its own, only its drops in the next warning.
TEST(ExportMonitor, ACollectorThatFailsAgainAfterItsReturnIsToldAgainFromZero) {
  loggertest::Lines lines;
  const DroppedSince dropped;
  oteltest::OtlpReceiver collector;
  Pipelines p(collector.BaseUrl());
  // More refusals than a round makes requests; the plan of the next round replaces them.
  std::string refuse = "{\"statuses\":[503";
  for (int i = 1; i < 10; ++i) refuse += ",503";
  refuse += "]}";

  p.Export(true);  // healthy: nothing to say
  EXPECT_EQ(lines.All(), "");

  struct Round {
    const char* name;
    std::chrono::seconds at;  // since the start of the test
    bool fails;
    // What the lines should be after this round, all of them, in order: a warning with its
    // counts, or the return line with its duration and counts.
    std::vector<std::string> want;
  };
  const std::string w = kWarning, r = kRecovered;
  const Round rounds[] = {
      {"first failure", 0s, true, {w + Counts(1, 0, 0)}},
      {"first return", 30s, false, {w + Counts(1, 0, 0), r + " failing_for=30s" + Counts(0, 1, 1)}},
      {"second failure, a minute and a half after the first warning",
       90s,
       true,
       {w + Counts(1, 0, 0), r + " failing_for=30s" + Counts(0, 1, 1), w + Counts(1, 0, 0)}},
      {"second return",
       120s,
       false,
       {w + Counts(1, 0, 0), r + " failing_for=30s" + Counts(0, 1, 1), w + Counts(1, 0, 0),
        r + " failing_for=30s" + Counts(0, 1, 1)}},
      {"third failure, within the minute of the last warning",
       130s,
       true,
       {w + Counts(1, 0, 0), r + " failing_for=30s" + Counts(0, 1, 1), w + Counts(1, 0, 0),
        r + " failing_for=30s" + Counts(0, 1, 1)}},
      {"third return, never warned of",
       140s,
       false,
       {w + Counts(1, 0, 0), r + " failing_for=30s" + Counts(0, 1, 1), w + Counts(1, 0, 0),
        r + " failing_for=30s" + Counts(0, 1, 1)}},
      {"fourth failure: its warning carries the third spell's drops",
       150s,
       true,
       {w + Counts(1, 0, 0), r + " failing_for=30s" + Counts(0, 1, 1), w + Counts(1, 0, 0),
        r + " failing_for=30s" + Counts(0, 1, 1), w + Counts(2, 1, 1)}},
  };
  std::chrono::seconds now{0};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    p.clock.Tick(round.at - now);
    now = round.at;
    collector.Plan(round.fails ? refuse : "{}");
    p.Export(true);
    // Each line from its message to its counts (a warning's cause follows them).
    std::vector<std::string> got;
    for (const std::string& line : lines.With("msg=\"otel: telemetry")) {
      size_t at = line.find("msg=");
      size_t end = line.find(line.find(kWarning) != std::string::npos ? " error=" : "\n", at);
      got.push_back(line.substr(at, end - at));
    }
    EXPECT_EQ(got, round.want) << lines.All();
  }
  // Every failed export was counted: spans, logs and metrics in each of the four failures.
  EXPECT_EQ(dropped("spans"), 4);
  EXPECT_EQ(dropped("logs"), 4);
  EXPECT_EQ(dropped("metrics"), 4);
}

// The monitor's own rules, without a network: a collector that comes and goes within the
// minute, a full queue, and what a shutdown let go.
TEST(ExportMonitor, WarningsStayOneAMinuteWhateverTheCause) {
  loggertest::Lines lines;
  const DroppedSince dropped;
  clock::TestClock clock;
  ExportMonitor monitor(clock);
  const Error refused = errors::New("failed to send: Couldn't connect to server");
  const Error full = errors::New("spans queue full");

  monitor.ExportFailed(Signal::kTraces, 5, refused);
  clock.Tick(10s);
  monitor.ExportSucceeded(Signal::kTraces);
  ASSERT_EQ(lines.Count(kWarning), 1) << lines.All();
  ASSERT_EQ(lines.Count(kRecovered), 1) << lines.All();
  EXPECT_TRUE(lines.Has(std::string(kRecovered) + " failing_for=10s" + Counts(0, 0, 0)))
      << lines.All();

  // Down again within the minute: counted, told with the next warning; and a spell that
  // was never warned of ends without a line.
  clock.Tick(10s);
  monitor.ExportFailed(Signal::kLogs, 7, refused);
  monitor.ExportSucceeded(Signal::kLogs);
  monitor.Dropped(Signal::kTraces, 3, full);
  EXPECT_EQ(lines.Count(kWarning), 1) << lines.All();
  EXPECT_EQ(lines.Count(kRecovered), 1) << lines.All();

  // A minute after the first warning, the next drop tells all of it; the failed export's
  // cause comes before the full queue's, though the queue filled up later.
  clock.Tick(40s);
  monitor.ExportFailed(Signal::kMetrics, 2, refused);
  std::vector<std::string> warnings = lines.With(kWarning);
  ASSERT_EQ(warnings.size(), 2u) << lines.All();
  EXPECT_NE(warnings[1].find(std::string(kWarning) + Counts(3, 7, 2) + " error=\"" +
                             refused.Text() + "\""),
            std::string::npos)
      << warnings[1];
  monitor.ExportSucceeded(Signal::kMetrics);
  EXPECT_EQ(lines.Count(kRecovered), 2) << lines.All();

  // A full queue alone, with the exports working: its own cause.
  clock.Tick(1min);
  monitor.Dropped(Signal::kTraces, 4, full);
  warnings = lines.With(kWarning);
  ASSERT_EQ(warnings.size(), 3u) << lines.All();
  EXPECT_NE(warnings[2].find(Counts(4, 0, 0) + " error=\"spans queue full\""), std::string::npos)
      << warnings[2];

  // What a shutdown let go is counted, not told: the shutdown reports it itself.
  clock.Tick(1h);
  monitor.DroppedAtShutdown(Signal::kLogs, 9);
  EXPECT_EQ(lines.Count(kWarning), 3);
  EXPECT_EQ(dropped("spans"), 12);
  EXPECT_EQ(dropped("logs"), 16);
  EXPECT_EQ(dropped("metrics"), 2);
}

}  // namespace
}  // namespace velto::otel
