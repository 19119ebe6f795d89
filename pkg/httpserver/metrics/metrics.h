// Metric families of the HTTP server itself (what it refuses before any handler runs).
//
//   httpserver::metrics::TLSHandshakesRefused.WithLabelValues().Increment();
//
// Lazy vectors (pkg/prometheus/lazy): a family appears on /metrics only after its first use.
// Thread-safe.
#pragma once

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::httpserver::metrics {

// velto_http_tls_handshakes_refused_total: TLS connections closed at accept because the
// pending handshakes were at their limit (Config::MaxPendingHandshakes).
inline lazy::CounterVec TLSHandshakesRefused(
    {.Namespace = "velto",
     .Subsystem = "http",
     .Name = "tls_handshakes_refused_total",
     .Help = "TLS connections closed at accept because too many handshakes were pending."},
    {});

}  // namespace velto::httpserver::metrics
