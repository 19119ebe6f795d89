// The cache's metric families. Lazy: a family appears on the metrics page only once an
// operation records on it, so the families that nothing records stay off the page.
#pragma once

#include "pkg/cache/metrics/reads.h"
#include "pkg/prometheus/lazy/lazy.h"

namespace velto::cache::metrics {

// Defines the cache's metric families as inline variables, so the sources that include this header
// share one object per family instead of each defining its own. A family is described by its
// namespace, subsystem, name and help text, followed by its label names. Each one is split by
// resource, and reads and deletions are split once more by a second label. The counters hold
// running totals, while the gauges hold a value that can also go down.
inline lazy::CounterVec CacheReads(
    {.Namespace = "velto",
     .Subsystem = "cache",
     .Name = "reads_total",
     .Help = "Number of cache reads by resource type and hit status."},
    {"resource", "hit"});

inline lazy::GaugeVec CacheWrites({.Namespace = "velto",
                                   .Subsystem = "cache",
                                   .Name = "writes",
                                   .Help = "Number of cache writes by resource type."},
                                  {"resource"});

// The same resource and reason pair that CountDeleted takes, in the same order.
inline lazy::CounterVec CacheDeleted(
    {.Namespace = "velto",
     .Subsystem = "cache",
     .Name = "deleted_total",
     .Help = "Number of cache entries deleted by resource type and reason."},
    {"resource", "reason"});

// A gauge because entries leave the cache as well as enter it. Read it against the capacity of the
// same resource: a size of 250 with a capacity of 1000 means a quarter full.
inline lazy::GaugeVec CacheSize(
    {.Namespace = "velto",
     .Subsystem = "cache",
     .Name = "size",
     .Help = "Current number of entries in the cache by resource type."},
    {"resource"});

inline lazy::GaugeVec CacheCapacity({.Namespace = "velto",
                                     .Subsystem = "cache",
                                     .Name = "capacity",
                                     .Help = "Maximum capacity of the cache by resource type."},
                                    {"resource"});

inline lazy::CounterVec CacheRevalidations(
    {.Namespace = "velto",
     .Subsystem = "cache",
     .Name = "revalidations_total",
     .Help = "Total number of cache revalidations by resource type."},
    {"resource"});

inline lazy::CounterVec CacheReadsErrorsTotal(
    {.Namespace = "velto",
     .Subsystem = "cache",
     .Name = "reads_errors_total",
     .Help = "Total number of cache read errors by resource type."},
    {"resource"});

inline lazy::CounterVec CacheRevalidationsErrorsTotal(
    {.Namespace = "velto",
     .Subsystem = "cache",
     .Name = "revalidations_errors_total",
     .Help = "Total number of cache revalidation errors by resource type."},
    {"resource"});

}  // namespace velto::cache::metrics
