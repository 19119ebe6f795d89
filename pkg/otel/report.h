// Where the telemetry pipelines report their own failures (an export that failed after its
// retries, records dropped because a queue was full). Such failures never reach the code
// that produced the data; they are reported here and the data is let go.
//
// The default reporter writes a warning through the process logger. Thread-safe.
#pragma once

#include <functional>

#include "pkg/base/error.h"

namespace velto::otel {

void ReportError(const Error& err);

// Replaces the reporter (tests); nullptr restores the default. Returns the previous one.
using ErrorReporter = std::function<void(const Error&)>;
ErrorReporter SetErrorReporter(ErrorReporter reporter);

}  // namespace velto::otel
