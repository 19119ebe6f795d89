// A background task on a fixed interval.
//
//   auto stop = repeat::Every(60s, [this] { RefreshGauges(); });
//   ...
//   stop();   // in the owner's destructor
//
// The function runs at once and then on every tick, on a thread of its own; runs never
// overlap, and ticks missed during a long run collapse into one immediate run. A panic (or
// any exception) inside a run is caught and counted on velto_internal_panics_total with
// caller "repeat.Every" and path "background"; the repetition goes on.
//
// The stop function is thread-safe and may be called any number of times; only the first
// call acts. It waits for a run in progress to finish (so whatever the function uses may be
// destroyed once stop returns), except when called from within the function itself.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/base/duration.h"

namespace velto::repeat {

inline constexpr std::string_view kPanicCaller = "repeat.Every";
inline constexpr std::string_view kPanicPath = "background";

// `interval` must be positive; anything else is a programming fault and panics.
[[nodiscard]] std::function<void()> Every(Duration interval, std::function<void()> fn);

}  // namespace velto::repeat
