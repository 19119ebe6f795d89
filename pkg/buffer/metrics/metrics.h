// Metric families of insert buffers. Declared for the buffers of the platform; nothing in
// this service records them, so they are never registered.
#pragma once

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::buffer::metrics {

inline lazy::CounterVec BufferState({.Namespace = "velto",
                                     .Subsystem = "buffer",
                                     .Name = "state_total",
                                     .Help = "Number of buffer inserts by name and state"},
                                    {"name", "state"});

inline lazy::GaugeVec BufferSize(
    {.Namespace = "velto",
     .Subsystem = "buffer",
     .Name = "size_percentage",
     .Help = "Percentage of buffered fill capacity between 0.0 and 1.0"},
    {"name", "drop"});

inline lazy::CounterVec BufferErrorsTotal(
    {.Namespace = "velto",
     .Subsystem = "buffer",
     .Name = "errors_total",
     .Help = "Total number of buffer operation errors by name and state."},
    {"name", "state"});

}  // namespace velto::buffer::metrics
