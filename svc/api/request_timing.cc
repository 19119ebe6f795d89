/*
 * Bridges the caches' timing hook to pkg/timing: Wanted is passed on directly, and Record packs
 * its arguments into one timing::Entry.
 */
#include "svc/api/request_timing.h"

#include "pkg/timing/timing.h"

namespace velto::api {

cache::TimingHook RequestTiming() {
  return {
      .Wanted = timing::Wanted,
      .Record = [](const Context& ctx, std::string name,
                   std::map<std::string, std::string> attributes, std::chrono::nanoseconds took) {
        timing::Record(ctx, timing::Entry{std::move(name), std::move(attributes), took});
      }};
}

}  // namespace velto::api
