// The metric families of the database layer (namespace "velto", subsystem "database"):
//
//   velto_database_operations_latency_seconds  histogram  replica, operation, status
//   velto_database_operations_total            counter    replica, operation, status
//   velto_database_operations_errors_total     counter    replica, operation (declared only)
//
// `replica` is "rw", "ro", "rw_tx" or "ro_tx"; `operation` one of "exec", "prepare", "query",
// "query_row", "begin", "commit", "rollback"; `status` "success" or "error". The families are
// lazy: created in the process registry on first use, so the errors counter, which nothing
// records, never appears. Thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::mysql::metrics {

inline constexpr std::array<double, 17> kLatencyBuckets{
    0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 2, 3, 5, 10};

extern lazy::HistogramVec DatabaseOperationsLatency;
extern lazy::CounterVec DatabaseOperationsTotal;
extern lazy::CounterVec DatabaseOperationsErrorsTotal;

// The latency histogram and the counter of one label combination, resolved once and kept
// by the replicas (the series live as long as the process).
struct Handles {
  prometheus::Histogram* latency = nullptr;
  prometheus::Counter* total = nullptr;
  // Observes `seconds` in the histogram, then adds one to the counter.
  void Observe(double seconds) const;
};

Handles Resolve(std::string_view replica, std::string_view operation, std::string_view status);

}  // namespace velto::mysql::metrics
