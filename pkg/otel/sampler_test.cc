/*
 * Checks SamplerForRate by its results: the decision for each kind of rate and parent, the share
 * of random traces kept, and the description text. The decision table uses two trace ids directly
 * on either side of the 0.25 threshold, so an off-by-one in the comparison or a wrong byte order
 * would flip a row.
 */
#include "pkg/otel/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace velto::otel {
namespace {

using tracing::SpanContext;
using tracing::TraceId;

// A trace id whose ratio test value (low 8 bytes, big-endian, >> 1) is `x`.
TraceId IdWithRatioValue(uint64_t x) {
  TraceId id;
  id.bytes[0] = 0xab;  // high bytes do not count
  // Undoes the sampler's right shift, so x must be below 2^63. kQuarter - 1 becomes 2^62 - 2,
  // stored as 0x3f, six 0xff bytes and 0xfe; kQuarter becomes 0x40 and seven zeros.
  uint64_t v = x << 1;
  for (int i = 15; i >= 8; --i) {
    id.bytes[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return id;
}

SpanContext Parent(bool sampled, bool remote) {
  SpanContext sc;
  // One nonzero byte in each id is enough to make the context valid; with zero ids the sampler
  // would treat the span as a root.
  sc.traceId.bytes[15] = 1;
  sc.spanId.bytes[7] = 1;
  sc.flags = sampled ? tracing::kFlagSampled : 0;
  sc.remote = remote;
  return sc;
}

constexpr uint64_t kQuarter = uint64_t{1} << 61;  // 0.25 * 2^63

TEST(SamplerForRate, Table) {
  const TraceId low = IdWithRatioValue(kQuarter - 1);  // passes the 0.25 ratio test
  const TraceId high = IdWithRatioValue(kQuarter);     // fails it
  const SpanContext none;
  struct Case {
    double rate;
    SpanContext parent;
    TraceId id;
    bool want;
    const char* what;
  } cases[] = {
      {1.0, none, high, true, "rate 1 samples a root"},
      {1.5, Parent(false, false), high, true, "rate 1.5 ignores an unsampled parent"},
      {7, Parent(false, true), high, true, "rate 7 samples everything"},
      {0, Parent(true, false), low, false, "rate 0 drops even a sampled parent's child"},
      {-1, none, low, false, "negative rate samples none"},
      {NAN, none, low, false, "not a number samples none"},
      {0.25, none, low, true, "root passing the ratio test"},
      {0.25, none, high, false, "root failing the ratio test"},
      {0.25, Parent(true, false), high, true, "local sampled parent"},
      {0.25, Parent(true, true), high, true, "remote sampled parent"},
      {0.25, Parent(false, false), low, true, "local unsampled parent, ratio passes"},
      {0.25, Parent(false, false), high, false, "local unsampled parent, ratio fails"},
      {0.25, Parent(false, true), low, true, "remote unsampled parent, ratio passes"},
      {0.25, Parent(false, true), high, false, "remote unsampled parent, ratio fails"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SamplerForRate(c.rate)->ShouldSample(c.parent, c.id), c.want) << c.what;
  }
}

TEST(SamplerForRate, QuarterOfRandomTracesAreSampled) {
  auto sampler = SamplerForRate(0.25);
  std::mt19937_64 rng(42);
  constexpr int kTraces = 20000;
  int sampled = 0;
  for (int i = 0; i < kTraces; ++i) {
    TraceId id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
    sampled += sampler->ShouldSample(SpanContext{}, id) ? 1 : 0;
  }
  // The fixed seed gives the same count on each run. The tolerance accepts about 4600 to 5400 kept
  // traces, over six standard deviations either way.
  EXPECT_NEAR(static_cast<double>(sampled) / kTraces, 0.25, 0.02);
}

TEST(Sampler, Descriptions) {
  // Rates at or beyond the ends give a bare constant sampler with no parent-based wrapper around
  // it.
  EXPECT_EQ(SamplerForRate(1)->Description(), "AlwaysOnSampler");
  EXPECT_EQ(SamplerForRate(0)->Description(), "AlwaysOffSampler");
  EXPECT_EQ(SamplerForRate(0.25)->Description(),
            "ParentBased{root:TraceIDRatioBased{0.25},remoteParentSampled:AlwaysOnSampler,"
            "remoteParentNotSampled:TraceIDRatioBased{0.25},localParentSampled:AlwaysOnSampler,"
            "localParentNotSampled:TraceIDRatioBased{0.25}}");
}

}  // namespace
}  // namespace velto::otel
