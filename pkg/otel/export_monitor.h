// ExportMonitor: telemetry that never reaches the collector, told while the server runs.
//
//   auto monitor = std::make_shared<ExportMonitor>(clock);  // clock must outlive it
//   BatchSpanProcessor spans(exporter, {..., .monitor = monitor, .signal = Signal::kTraces});
//   PeriodicReader reader(metricExporter, producers, interval, timeout, monitor);
//
// The three pipelines tell it how each export went and what they let go. Every item let go
// (an export that failed after its retries, a full queue, a shutdown that ran out of time)
// is counted on velto_telemetry_dropped_total{signal} (pkg/otel/metrics). While the server
// runs, the process logger gets, rather than a line per export:
//
//   - a warning at the first drop, then at most one every kDropWarningInterval while drops
//     go on, with the items let go since the warning before and the latest cause (that of
//     a failed export, when there was one, over a full queue's):
//       level=WARN msg="otel: telemetry dropped" dropped.spans=512 dropped.log_records=40
//       dropped.metric_points=0 error="giving up after retries: failed to send to ..."
//   - one line when every signal whose last export failed has exported again after such a
//     warning, with how long exports failed and what was let go since the last warning:
//       level=INFO msg="otel: telemetry export works again" failing_for=3m15s
//       dropped.spans=0 dropped.log_records=1 dropped.metric_points=1
//
// A collector that comes and goes faster than the interval gets no more lines than that:
// the failures of a spell that ended before its warning was due are told with the next
// warning. What a shutdown lets go is counted only; the shutdown reports it once (otel.h).
//
// Thread-safe. Logs outside its lock, so a log bridge that feeds a pipeline may be on the
// process logger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/otel/otlp_env.h"

namespace velto::otel {

// The least time between two warnings of dropped telemetry.
inline constexpr auto kDropWarningInterval = std::chrono::minutes(1);

class ExportMonitor {
 public:
  // `clock` must outlive the monitor.
  explicit ExportMonitor(clock::Clock& clock) : clock_(clock) {}
  ExportMonitor(const ExportMonitor&) = delete;
  ExportMonitor& operator=(const ExportMonitor&) = delete;

  // An export of `items` of `signal` gave up with `cause`: they are dropped.
  void ExportFailed(Signal signal, uint64_t items, const Error& cause);
  // An export of `signal` reached the collector.
  void ExportSucceeded(Signal signal);
  // `items` of `signal` let go before any export (a full queue), for `cause`.
  void Dropped(Signal signal, uint64_t items, const Error& cause);
  // `items` of `signal` a shutdown could not send: counted, told by the shutdown itself.
  void DroppedAtShutdown(Signal signal, uint64_t items);

 private:
  struct Counts {
    std::array<uint64_t, 3> bySignal{};  // indexed by Slot(signal)
    bool Any() const { return bySignal[0] + bySignal[1] + bySignal[2] > 0; }
  };
  struct Line;  // a line decided under the lock, written after it

  static size_t Slot(Signal signal);
  static void Count(Signal signal, uint64_t items);
  // Counts the drop, adds it and writes the warning if one is due, outside the lock.
  void Note(Signal signal, uint64_t items, const Error& cause, bool exportFailed);
  // Adds the drop and decides whether it warns now; mu_ held.
  std::optional<Line> Add(Signal signal, uint64_t items, const Error& cause, bool exportFailed);
  // The warning of what is pending, if one is due; mu_ held.
  std::optional<Line> WarningIfDue(clock::Time now);
  static void Write(const Line& line);

  clock::Clock& clock_;
  std::mutex mu_;
  Counts pending_;                           // guarded by mu_; since the last warning
  Error cause_;                              // guarded by mu_; the latest since then
  bool causeIsFailedExport_ = false;         // guarded by mu_
  std::optional<clock::Time> lastWarning_;   // guarded by mu_
  std::array<bool, 3> failing_{};            // guarded by mu_; the signal's last export failed
  std::optional<clock::Time> failingSince_;  // guarded by mu_; while any signal is failing
  bool warnedWhileFailing_ = false;          // guarded by mu_
};

}  // namespace velto::otel
