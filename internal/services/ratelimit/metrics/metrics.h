// Rate-limit metric families. Nothing in this system records on them. The two gauges are
// lazy (they would appear on the service's registry at first use); the eight others exist
// from program start on the process-wide default registry, which the metrics server does
// not expose.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::ratelimit::metrics {

inline lazy::Gauge RatelimitBuckets({.Namespace = "velto",
                                     .Subsystem = "ratelimit",
                                     .Name = "buckets",
                                     .Help = "Current number of active rate-limit buckets."});
inline lazy::Gauge RatelimitWindows({.Namespace = "velto",
                                     .Subsystem = "ratelimit",
                                     .Name = "windows",
                                     .Help = "Current number of rate-limit windows."});

// The families registered on the default registry at program start.
struct DefaultRegistryFamilies {
  prometheus::Family<prometheus::Counter>& bucketsCreated;
  prometheus::Family<prometheus::Counter>& bucketsEvicted;
  prometheus::Family<prometheus::Counter>& windowsCreated;
  prometheus::Family<prometheus::Counter>& windowsEvicted;
  prometheus::Family<prometheus::Counter>& decisions;  // labels source, outcome
  prometheus::Family<prometheus::Counter>& refreshFromOrigin;
  prometheus::Family<prometheus::Histogram>& originSyncLatency;
  prometheus::Family<prometheus::Counter>& refreshFromOriginErrors;
  // The bucket bounds of origin_sync_latency_seconds.
  static const prometheus::Histogram::BucketBoundaries& LatencyBuckets();
};

const DefaultRegistryFamilies& Families();

}  // namespace velto::ratelimit::metrics
