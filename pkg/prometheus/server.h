// The metrics server: a framework server (pkg/zen) with the single route GET /metrics, which
// serves the given registry in the Prometheus text format. The service starts it on its own
// port when metrics are configured.
//
//   auto srv = metricsserver::NewWithRegistry(registry);
//   if (!srv.ok()) return srv.error();
//   runner.Go([&](const Context& ctx) { return (*srv)->Serve(ctx, std::move(listener)); });
//
// The route runs no middleware (no wide event, span or HTTP metrics of its own). Scrapes
// carry no body, so request bodies are capped at kMaxRequestBodySize: a larger one fails the
// session and the connection is dropped without an answer.
//
// The namespace is not `prometheus`, so that it cannot shadow the metrics library's.
// Thread-safe like every zen server.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/base/result.h"
#include "pkg/prometheus/lazy/registry.h"
#include "pkg/zen/server.h"

namespace velto::metricsserver {

inline constexpr int64_t kMaxRequestBodySize = 4096;

// The Content-Type of the text exposition format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Fails only without a registry: "prometheus: nil registry". The registry must outlive the
// server.
Result<std::unique_ptr<zen::Server>> NewWithRegistry(std::shared_ptr<lazy::Registry> registry);

}  // namespace velto::metricsserver
