/*
 * Turns the outcome of exports into counter increments and a few log lines. Failures and queue
 * drops go through Note, which counts them, has Add update the shared state under mu_, and lets
 * WarningIfDue decide on a warning. ExportSucceeded ends a spell of failures under the same lock.
 * Either way the decision leaves the lock as a Line, which Write then logs.
 */
#include "pkg/otel/export_monitor.h"

#include "pkg/base/duration.h"
#include "pkg/logger/logger.h"
#include "pkg/otel/metrics/metrics.h"

namespace velto::otel {

// Holds copies of the counts and the cause, so Write needs nothing that mu_ guards.
struct ExportMonitor::Line {
  bool recovered = false;  // the "works again" line; otherwise a warning
  Counts dropped;
  Error cause;            // warnings only
  Duration failingFor{};  // the "works again" line only
};

// The order here must match kLabels in Count and the n[0] to n[2] in Write.
size_t ExportMonitor::Slot(Signal signal) {
  switch (signal) {
    case Signal::kTraces:
      return 0;
    case Signal::kLogs:
      return 1;
    case Signal::kMetrics:
      return 2;
  }
  return 0;
}

void ExportMonitor::Count(Signal signal, uint64_t items) {
  static constexpr const char* kLabels[] = {"spans", "logs", "metrics"};
  // Through Note, a failed export of zero items still marks its signal as failing.
  if (items == 0) return;
  metrics::TelemetryDropped.WithLabelValues(kLabels[Slot(signal)])
      .Increment(static_cast<double>(items));
}

void ExportMonitor::ExportFailed(Signal signal, uint64_t items, const Error& cause) {
  Note(signal, items, cause, true);
}

void ExportMonitor::Dropped(Signal signal, uint64_t items, const Error& cause) {
  Note(signal, items, cause, false);
}

void ExportMonitor::DroppedAtShutdown(Signal signal, uint64_t items) { Count(signal, items); }

void ExportMonitor::ExportSucceeded(Signal signal) {
  std::optional<Line> line;
  {
    std::lock_guard lock(mu_);
    bool& failing = failing_[Slot(signal)];
    if (!failing) return;
    failing = false;
    for (bool f : failing_) {
      // failingSince_ stays, so the time reported runs from the first failure until the last
      // signal is back.
      if (f) return;
    }
    const clock::Time now = clock_.Now();
    if (warnedWhileFailing_) {
      line = Line{.recovered = true,
                  .dropped = pending_,
                  .failingFor = std::chrono::duration_cast<Duration>(now - *failingSince_)};
      // Cleared only when told here; without a warning in this spell, the counts wait for the next
      // one.
      pending_ = Counts{};
      cause_ = Error();
      causeIsFailedExport_ = false;
    }
    failingSince_.reset();
    warnedWhileFailing_ = false;
  }
  if (line) Write(*line);
}

void ExportMonitor::Note(Signal signal, uint64_t items, const Error& cause, bool exportFailed) {
  Count(signal, items);
  std::optional<Line> line;
  {
    std::lock_guard lock(mu_);
    line = Add(signal, items, cause, exportFailed);
  }
  if (line) Write(*line);
}

std::optional<ExportMonitor::Line> ExportMonitor::Add(Signal signal, uint64_t items,
                                                      const Error& cause, bool exportFailed) {
  const clock::Time now = clock_.Now();
  pending_.bySignal[Slot(signal)] += items;
  if (exportFailed) {
    failing_[Slot(signal)] = true;
    if (!failingSince_) failingSince_ = now;
  }
  // The collector's own answer says more than a queue that filled up behind it.
  if (exportFailed || !causeIsFailedExport_) {
    // A failed export replaces any earlier cause; a full queue replaces only another full queue's.
    cause_ = cause;
    causeIsFailedExport_ = exportFailed;
  }
  return WarningIfDue(now);
}

std::optional<ExportMonitor::Line> ExportMonitor::WarningIfDue(clock::Time now) {
  if (!pending_.Any()) return std::nullopt;
  // A gap of exactly one minute is enough: after a warning at 0 s, a drop at 45 s waits and one at
  // 60 s warns.
  if (lastWarning_ && now - *lastWarning_ < kDropWarningInterval) return std::nullopt;
  Line line{.recovered = false, .dropped = pending_, .cause = cause_};
  pending_ = Counts{};
  cause_ = Error();
  causeIsFailedExport_ = false;
  lastWarning_ = now;
  // A full queue's warning counts too if some signal is failing at that moment.
  if (failingSince_) warnedWhileFailing_ = true;
  return line;
}

void ExportMonitor::Write(const Line& line) {
  const auto& n = line.dropped.bySignal;
  logger::Attr dropped =
      logger::Group("dropped", "spans", n[0], "log_records", n[1], "metric_points", n[2]);
  if (line.recovered) {
    logger::Info("otel: telemetry export works again", "failing_for", line.failingFor,
                 std::move(dropped));
  } else {
    logger::Warn("otel: telemetry dropped", std::move(dropped), "error", line.cause);
  }
}

}  // namespace velto::otel
