// The hook through which the service's caches report their operations inside a request: each
// becomes one value of the answer's "X-Velto-Timing" header (pkg/timing). The caches know
// neither the framework nor the header; start-up hands them this hook.
//
//   caches::New({.Clock = &clock, .NodeID = id, .Timing = api::RequestTiming()});
//
// Thread-safe: the hook holds no state; a report touches only its own request's answer.
#pragma once

#include "pkg/cache/cache.h"

namespace velto::api {

cache::TimingHook RequestTiming();

}  // namespace velto::api
