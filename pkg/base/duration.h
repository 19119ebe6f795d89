// Durations in the system's text form.
//
//   FormatDuration(90s)           -> "1m30s"
//   FormatDuration(1500ms)        -> "1.5s"
//   ParseDuration("1h30m")        -> 5400s
//
// The form is the one operators already know from the configuration and the logs: the
// largest units first, fractional seconds with trailing zeros removed, "0s" for zero, and
// "ms", "µs", "ns" below one second. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace velto {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Parses a possibly signed sequence of decimal numbers, each with an optional fraction and a
// unit suffix ("ns", "us", "µs", "ms", "s", "m", "h"), such as "300ms", "-1.5h" or "2h45m".
// "0" alone is accepted. Errors read `time: invalid duration "<text>"` and the like.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace velto
