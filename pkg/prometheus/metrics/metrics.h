// Metrics shared across packages: the panic counter, and the collectors of the process's
// own state that the exposed registry carries.
//
//   prommetrics::PanicsTotal.WithLabelValues("", request.path).Increment();
//
//   auto registry = prommetrics::NewRegistry();   // with process and runtime collectors
//   lazy::SetRegistry(registry);
//
// Thread-safe.
#pragma once

#include <prometheus/collectable.h>

#include <memory>

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::prommetrics {

// velto_internal_panics_total{caller, path}: panics recovered by the request recovery
// (empty caller, the request path) and by background loops (caller "repeat.Every", path
// "background").
inline lazy::CounterVec PanicsTotal(
    lazy::Opts{.Namespace = "velto",
               .Subsystem = "internal",
               .Name = "panics_total",
               .Help = "Total number of panics recovered in HTTP handlers."},
    {"caller", "path"});

// The standard process metrics, read from /proc at each collection:
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds. A value that cannot be
// read is left out of that collection.
std::shared_ptr<prometheus::Collectable> NewProcessCollector();

// Gauges of the process's own runtime: velto_runtime_threads (OS threads) and
// velto_runtime_heap_inuse_bytes / velto_runtime_heap_system_bytes (the allocator's heap in
// use and obtained from the system).
std::shared_ptr<prometheus::Collectable> NewRuntimeCollector();

// A registry carrying the process and runtime collectors: the one the service exposes.
std::shared_ptr<lazy::Registry> NewRegistry();

}  // namespace velto::prommetrics
