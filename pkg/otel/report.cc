/*
 * Delivers telemetry failures to a replaceable callback kept behind one mutex, or to the process
 * logger while that callback is empty.
 */
#include "pkg/otel/report.h"

#include <mutex>

#include "pkg/logger/logger.h"

namespace velto::otel {
namespace {

std::mutex gMu;
ErrorReporter& Reporter() {
  static auto* reporter = new ErrorReporter();
  return *reporter;
}

}  // namespace

void ReportError(const Error& err) {
  if (err.IsNil()) return;
  ErrorReporter reporter;
  {
    // Copied under the lock and called after it, so a reporter may itself call SetErrorReporter
    // without deadlock.
    std::lock_guard lock(gMu);
    reporter = Reporter();
  }
  if (reporter) {
    reporter(err);
    return;
  }
  logger::Warn("otel: telemetry export problem", "error", err.Text());
}

ErrorReporter SetErrorReporter(ErrorReporter reporter) {
  std::lock_guard lock(gMu);
  return std::exchange(Reporter(), std::move(reporter));
}

}  // namespace velto::otel
