/*
 * Holds the non-template half of the lazy metrics: the header's templates call these functions to
 * build a family on first use and to report label mistakes. Each family builder joins the name
 * parts with FullName and registers in the process-wide registry through Register, which turns
 * library exceptions into a panic.
 */
#include "pkg/prometheus/lazy/lazy.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <exception>

#include "pkg/base/panic.h"

namespace velto::lazy {

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> buckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return buckets;
}

std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // The separator goes in only once something precedes it: "velto", "" and "up" give "velto_up".
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace internal {
namespace {

template <class Builder>
auto& Register(Builder builder, const std::string& name, const std::string& help) {
  try {
    // The registry owns the family; callers keep only the returned reference.
    return builder.Name(name).Help(help).Register(GetRegistry().Families());
  } catch (const std::exception& e) {
    // Invalid names and clashes with another family are programming faults.
    Panic("lazy: registering metric " + name + ": " + e.what());
  }
}

}  // namespace

prometheus::Family<prometheus::Counter>& NewCounterFamily(const Opts& o) {
  return Register(prometheus::BuildCounter(), FullName(o.Namespace, o.Subsystem, o.Name), o.Help);
}

prometheus::Family<prometheus::Gauge>& NewGaugeFamily(const Opts& o) {
  return Register(prometheus::BuildGauge(), FullName(o.Namespace, o.Subsystem, o.Name), o.Help);
}

// Buckets are not used here: prometheus-cpp takes them per series, so Vec passes opts_.Buckets to
// each Add.
prometheus::Family<prometheus::Histogram>& NewHistogramFamily(const HistogramOpts& o) {
  return Register(prometheus::BuildHistogram(), FullName(o.Namespace, o.Subsystem, o.Name), o.Help);
}

// Vec checks the count before its cache lookup, whose comparison assumes equal lengths.
void PanicLabelCount(const std::string& metric, size_t want, size_t got) {
  Panic("lazy: metric " + metric + " has " + std::to_string(want) + " labels, got " +
        std::to_string(got) + " values");
}

void PanicLabelNames(const std::string& metric) {
  Panic("lazy: metric " + metric + ": labels do not match its declared label names");
}

}  // namespace internal
}  // namespace velto::lazy
