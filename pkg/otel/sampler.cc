/*
 * Decides whether a new span is kept, through small immutable objects behind the Sampler
 * interface. SamplerForRate turns a rate into either a constant answer or a parent-based sampler,
 * which looks at the parent's validity, origin and sampled flag and passes the question to one of
 * five inner samplers. The ratio test reads the trace id alone, so spans of one trace get the same
 * answer for equal fractions.
 */
#include "pkg/otel/sampler.h"

#include <cmath>
#include <cstdio>

namespace velto::otel {
namespace {

class Constant : public Sampler {
 public:
  explicit Constant(bool on) : on_(on) {}
  bool ShouldSample(const tracing::SpanContext&, const tracing::TraceId&) const override {
    return on_;
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class Ratio : public Sampler {
 public:
  explicit Ratio(double fraction) : fraction_(fraction) {
    constexpr double kTwoPow63 = 9223372036854775808.0;
    // The fraction must lie in [0, 1), as TraceIdRatio ensures, or the conversion could leave the
    // range of uint64_t. For 0.25 the threshold is 2^61.
    threshold_ = static_cast<uint64_t>(fraction * kTwoPow63);
  }
  bool ShouldSample(const tracing::SpanContext&, const tracing::TraceId& traceId) const override {
    uint64_t x = 0;
    // Byte 8 ends up most significant. Low bytes of 0x40 and seven zeros give 2^62, halved below
    // to 2^61, which is not under the 0.25 threshold.
    for (size_t i = 8; i < 16; ++i) x = x << 8 | traceId.bytes[i];
    return (x >> 1) < threshold_;
  }
  std::string Description() const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "TraceIDRatioBased{%g}", fraction_);
    return buf;
  }

 private:
  double fraction_;
  uint64_t threshold_;
};

class Parent : public Sampler {
 public:
  Parent(std::unique_ptr<Sampler> root, ParentBasedOptions o) : root_(std::move(root)) {
    // A null option takes its default, so the four parent samplers are never null; root has no
    // default and must be supplied.
    remoteSampled_ = o.remoteSampled ? std::move(o.remoteSampled) : AlwaysOn();
    remoteNotSampled_ = o.remoteNotSampled ? std::move(o.remoteNotSampled) : AlwaysOff();
    localSampled_ = o.localSampled ? std::move(o.localSampled) : AlwaysOn();
    localNotSampled_ = o.localNotSampled ? std::move(o.localNotSampled) : AlwaysOff();
  }
  bool ShouldSample(const tracing::SpanContext& parent,
                    const tracing::TraceId& traceId) const override {
    const Sampler* s = root_.get();
    if (parent.IsValid()) {
      if (parent.remote) {
        s = parent.IsSampled() ? remoteSampled_.get() : remoteNotSampled_.get();
      } else {
        s = parent.IsSampled() ? localSampled_.get() : localNotSampled_.get();
      }
    }
    return s->ShouldSample(parent, traceId);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:" + remoteSampled_->Description() +
           ",remoteParentNotSampled:" + remoteNotSampled_->Description() +
           ",localParentSampled:" + localSampled_->Description() +
           ",localParentNotSampled:" + localNotSampled_->Description() + "}";
  }

 private:
  std::unique_ptr<Sampler> root_, remoteSampled_, remoteNotSampled_, localSampled_,
      localNotSampled_;
};

}  // namespace

std::unique_ptr<Sampler> AlwaysOn() { return std::make_unique<Constant>(true); }
std::unique_ptr<Sampler> AlwaysOff() { return std::make_unique<Constant>(false); }

std::unique_ptr<Sampler> TraceIdRatio(double fraction) {
  if (fraction >= 1) return AlwaysOn();
  if (!(fraction > 0)) fraction = 0;  // also catches NaN
  return std::make_unique<Ratio>(fraction);
}

std::unique_ptr<Sampler> ParentBased(std::unique_ptr<Sampler> root, ParentBasedOptions options) {
  return std::make_unique<Parent>(std::move(root), std::move(options));
}

std::unique_ptr<Sampler> SamplerForRate(double rate) {
  if (rate >= 1) return AlwaysOn();
  if (!(rate > 0)) return AlwaysOff();  // 0, negative, or not a number
  // Unlike the ParentBased defaults, an unsampled parent does not settle the matter. If another
  // process dropped it at rate 0.1 and the trace's value lies at 0.2 of the range, rate 0.25 here
  // still keeps the child.
  return ParentBased(TraceIdRatio(rate), ParentBasedOptions{
                                             .remoteSampled = AlwaysOn(),
                                             .remoteNotSampled = TraceIdRatio(rate),
                                             .localSampled = AlwaysOn(),
                                             .localNotSampled = TraceIdRatio(rate),
                                         });
}

}  // namespace velto::otel
