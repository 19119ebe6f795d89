// The API service: builds every component from its configuration, serves until a signal
// (SIGINT, SIGTERM), the end of `ctx` or a failing task, then shuts down in order.
//
//   int main(int argc, char** argv) {
//     util::RunServiceCommand<api::Config>("api", "Run the Velto API server", api::Run,
//                                          std::vector<std::string>(argv, argv + argc));
//   }
//
// Start-up, in order: validate the configuration; load TLS files; make the instance id;
// choose the clock; install the wide-event sampler; add the base log attributes; create the
// metrics registry and the build-information gauge; start telemetry export; create the
// supervisor; open the database; start the metrics server; create the analytics client;
// create the API server with the health routes; build the request validator, the cache
// registry, the key service and authenticator, and the control-plane client; register the
// routes; listen; serve; wait. Each failing step returns its own error ("unable to create
// db: ...") and nothing after it runs.
//
// Shutdown runs the clean-ups newest first (API server, metrics server, database, telemetry)
// within 60 seconds. A clean-up failure, a failing serving task, or a panic caught during
// start-up or while waiting makes Run return an error, so the program exits with status 1.
//
// Run blocks the calling thread; it works on its own copy of the configuration.
#pragma once

#include <chrono>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "svc/api/config.h"

namespace velto::api {

// The bound of all clean-ups together.
inline constexpr std::chrono::seconds kShutdownTimeout{60};

[[nodiscard]] Error Run(const Context& ctx, Config cfg);

}  // namespace velto::api
