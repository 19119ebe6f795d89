/*
 * Tests header parsing on its own, then the whole path from an incoming header through a started
 * span to an outgoing one. A map stands in for the headers, and a recorder lets the test inspect
 * the ended span.
 */
#include "pkg/otel/tracing/propagation.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::tracing {
namespace {

class MapCarrier : public TextMapCarrier {
 public:
  std::optional<std::string> Get(std::string_view key) const override {
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view key, std::string value) override { m[std::string(key)] = value; }
  std::map<std::string, std::string> m;
};

TEST(Traceparent, ParsesValidAndRefusesMalformedValues) {
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto sc = ParseTraceparent(good);
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->traceId.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(sc->spanId.Hex(), "00f067aa0ba902b7");
  EXPECT_TRUE(sc->IsSampled());
  EXPECT_TRUE(sc->remote);
  // The value formats back to the same text because it is version 00 with flags 01; a later
  // version or extra fields would not survive the round trip.
  EXPECT_EQ(FormatTraceparent(*sc), good);

  EXPECT_TRUE(ParseTraceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00-extra"));
  // Besides the empty text, each value breaks one rule, so a failing row points at one check.
  for (const char* bad : {
           "",
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-",  // extra on version 00
           "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",   // forbidden version
           "00-00000000000000000000000000000000-00f067aa0ba902b7-01",   // zero trace id
           "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",   // zero span id
           "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",   // upper case
           "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",   // separator
           "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x",  // junk after flags
       }) {
    EXPECT_FALSE(ParseTraceparent(bad).has_value()) << bad;
  }
}

TEST(Propagator, RoundTripContinuesTheTrace) {
  // Set up before Start, which takes the tracer in use at the time of the call.
  tracingtest::Recorder recorder;
  MapCarrier incoming;
  incoming.m["traceparent"] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  Context ctx = GlobalPropagator().Extract(Context::Background(), incoming);
  auto [ctx2, span] = Start(ctx, "handler");
  MapCarrier outgoing;
  GlobalPropagator().Inject(ctx2, outgoing);
  span.End();
  EXPECT_EQ(span.Context().traceId.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // Reading the first entry relies on End having run above.
  EXPECT_EQ(recorder.Ended()[0].parentSpanId.Hex(), "00f067aa0ba902b7");
  // The outgoing header keeps the trace id but carries the new span's id, so the receiver becomes
  // a child of this span.
  EXPECT_EQ(outgoing.m["traceparent"],
            "00-4bf92f3577b34da6a3ce929d0e0e4736-" + span.Context().spanId.Hex() + "-01");

  MapCarrier none;
  GlobalPropagator().Inject(Context::Background(), none);
  EXPECT_TRUE(none.m.empty());
}

}  // namespace
}  // namespace velto::tracing
