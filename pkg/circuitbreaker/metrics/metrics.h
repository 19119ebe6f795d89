// Metric families of the circuit breaker (lazy: registered on first use).
#pragma once

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::circuitbreaker::metrics {

// One per admission check, admitted or refused, by breaker and state.
inline lazy::CounterVec RequestsTotal(
    {.Namespace = "velto",
     .Subsystem = "circuitbreaker",
     .Name = "requests_total",
     .Help = "Tracks the number of requests made to the circuitbreaker by state."},
    {"service", "action"});

// Declared for dashboards; no operation records it yet.
inline lazy::CounterVec ErrorsTotal(
    {.Namespace = "velto",
     .Subsystem = "circuitbreaker",
     .Name = "errors_total",
     .Help = "Total number of circuit breaker errors by service and action."},
    {"service", "action"});

}  // namespace velto::circuitbreaker::metrics
