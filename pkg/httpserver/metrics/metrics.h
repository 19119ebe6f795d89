// Metric families of the HTTP server itself (what it refuses before any handler runs).
//
//   httpserver::metrics::TLSHandshakesRefused.WithLabelValues().Increment();
//
// Lazy vectors (pkg/prometheus/lazy): a family appears on /metrics only after its first use.
// Thread-safe.
#pragma once

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::httpserver::metrics {

// velto_http_tls_handshakes_refused_total: pending TLS handshakes closed, the oldest first,
// to make room for a new one at their limit (Config::MaxPendingHandshakes).
inline lazy::CounterVec TLSHandshakesRefused(
    {.Namespace = "velto",
     .Subsystem = "http",
     .Name = "tls_handshakes_refused_total",
     .Help = "Pending TLS handshakes closed, the oldest first, because too many were pending."},
    {});

// velto_http_connections_shed_total: connections closed because the open connections were at
// their limit (Config::MaxConnections): those waiting for bytes, the longest waiting first, else
// the new one at accept.
inline lazy::CounterVec ConnectionsShed(
    {.Namespace = "velto",
     .Subsystem = "http",
     .Name = "connections_shed_total",
     .Help = "Connections closed because too many were open: those waiting for bytes, the "
             "longest waiting first, else the new one at accept."},
    {});

// velto_http_body_refusals_total{status}: requests the server answered itself because their
// body could not be taken (Config::Budget): no room, or not in time.
inline lazy::CounterVec BodyRefusals(
    {.Namespace = "velto",
     .Subsystem = "http",
     .Name = "body_refusals_total",
     .Help = "Requests the HTTP server answered itself because their body could not be taken: "
             "503, no room in the body budget (before the read time-out, or at once for a body "
             "whose reservation lapsed); 408, the body did not arrive before the read time-out."},
    {"status"});

// velto_http_overload_resets_total: requests reset because the request memory held passed its
// high-water mark and their connection held the most for the least progress (body_budget.h).
inline lazy::CounterVec OverloadResets(
    {.Namespace = "velto",
     .Subsystem = "http",
     .Name = "overload_resets_total",
     .Help = "Requests reset because the memory requests hold passed its high-water mark: those "
             "of the connections holding the most for the least progress first."},
    {});

}  // namespace velto::httpserver::metrics
