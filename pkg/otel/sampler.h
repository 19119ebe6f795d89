// Trace samplers: which new spans are recorded and exported.
//
//   auto sampler = otel::SamplerForRate(0.25);
//   bool keep = sampler->ShouldSample(parentIds, newTraceId);
//
// `SamplerForRate` builds the one policy the service uses from its configured rate:
//   - rate >= 1: every span;  rate <= 0 (or not a number): none;
//   - otherwise parent-based: a root span is sampled by the trace-id ratio test; a span whose
//     parent (remote or local) was sampled is always sampled; a span whose parent was not
//     sampled gets the same trace-id ratio test again rather than being dropped.
// The ratio test is deterministic in the trace id: the low 8 bytes, read big-endian and
// shifted right by one, must be below rate * 2^63. So every process that shares a trace
// and a rate decides alike. Samplers are immutable; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "pkg/otel/tracing/tracing.h"

namespace velto::otel {

class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is invalid for a root span; `traceId` is the new span's trace id (the parent's
  // when there is one).
  virtual bool ShouldSample(const tracing::SpanContext& parent,
                            const tracing::TraceId& traceId) const = 0;
  virtual std::string Description() const = 0;
};

std::unique_ptr<Sampler> AlwaysOn();
std::unique_ptr<Sampler> AlwaysOff();
std::unique_ptr<Sampler> TraceIdRatio(double fraction);

struct ParentBasedOptions {
  std::unique_ptr<Sampler> remoteSampled;     // default: AlwaysOn
  std::unique_ptr<Sampler> remoteNotSampled;  // default: AlwaysOff
  std::unique_ptr<Sampler> localSampled;      // default: AlwaysOn
  std::unique_ptr<Sampler> localNotSampled;   // default: AlwaysOff
};
std::unique_ptr<Sampler> ParentBased(std::unique_ptr<Sampler> root,
                                     ParentBasedOptions options = {});

// The service's policy for a configured rate (see the file comment).
std::unique_ptr<Sampler> SamplerForRate(double rate);

}  // namespace velto::otel
