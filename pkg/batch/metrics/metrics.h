// Metric families of batched inserts. Declared for the batch processors of the platform;
// nothing in this service records them, so they are never registered.
#pragma once

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::batch::metrics {

// Buckets are inclusive upper bounds in ascending order and count cumulatively: a batch of 7 items
// raises le="10" and every larger bucket, but not le="5". A batch above 10000 shows only in +Inf.
inline lazy::HistogramVec BatchSizeDistribution({.Namespace = "velto",
                                                 .Subsystem = "batch",
                                                 .Name = "size_distribution",
                                                 .Help = "Distribution of batch sizes when flushed",
                                                 .Buckets = {1, 2, 5, 10, 20, 50, 100, 200, 500,
                                                             1000, 2000, 5000, 10000}},
                                                {"name", "trigger"});

// Label values are matched by position, so callers pass name, trigger, status in this order;
// swapped strings still compile and land in the wrong series.
inline lazy::CounterVec BatchOperationsTotal(
    {.Namespace = "velto",
     .Subsystem = "batch",
     .Name = "operations_total",
     .Help = "Total number of batch flush operations processed"},
    {"name", "trigger", "status"});

// Counts items, not flushes: a flush of 7 items adds 7 here and 1 to operations_total.
inline lazy::CounterVec BatchItemsProcessedTotal(
    {.Namespace = "velto",
     .Subsystem = "batch",
     .Name = "items_processed_total",
     .Help = "Total number of items processed through batches"},
    {"name"});

inline lazy::CounterVec BatchItemsProcessedErrorsTotal(
    {.Namespace = "velto",
     .Subsystem = "batch",
     .Name = "items_processed_errors_total",
     .Help = "Total number of items processed through batches that resulted in an error"},
    {"name"});

}  // namespace velto::batch::metrics
