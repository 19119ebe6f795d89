// Test-only controls of the process logger. Production code never includes this header.
//
//   std::vector<std::string> lines;
//   logger::testonly::Reset(logger::NewTextHandler(logger::Level::kDebug,
//       [&](std::string_view l) { lines.emplace_back(l); }));
//
// Not thread-safe with respect to concurrent logging of the records a test inspects; call
// from the test's own thread before the code under test runs.
#pragma once

#include <memory>

#include "pkg/base/context.h"
#include "pkg/logger/handler.h"

namespace velto::logger::testonly {

// Puts the process logger back to its start-up state, with `base` (or the text handler on
// standard error at the VELTO_LOG_LEVEL level) as the chain, no base attributes, and
// AlwaysSample as the sampler.
void Reset(std::shared_ptr<Handler> base = nullptr);

// Replaces the monotonic clock wide events measure their duration with; nullptr restores
// the real one.
void SetSteadyClock(SteadyTime (*now)());

}  // namespace velto::logger::testonly
