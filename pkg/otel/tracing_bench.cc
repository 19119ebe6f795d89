// Cost of one span start/end on a request thread: with telemetry off (the no-op provider)
// and on (the SDK provider with the batch span processor, every span sampled). The
// "vs_target" counter is the measured time over the goal (under 50 ns off, under 1 µs on).
#include <benchmark/benchmark.h>

#include "pkg/otel/trace.h"
#include "pkg/otel/tracing/tracing.h"

namespace velto::otel {
namespace {

class Discard : public SpanExporter {
 public:
  Error Export(const Context&, std::vector<SpanData>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

void Report(benchmark::State& state, double targetNs) { state.counters["target_ns"] = targetNs; }

BatchSpanProcessor* gProcessor = nullptr;

void BM_SpanOff(benchmark::State& state) {
  tracing::SetGlobalTraceProvider(nullptr);
  Context parent = Context::Background();
  for (auto _ : state) {
    auto [ctx, span] = tracing::Start(parent, "keys.getApiKey");
    tracing::RecordErrorUnless(span, Error(), {});
    span.End();
    benchmark::DoNotOptimize(ctx);
  }
  Report(state, 50);
}
BENCHMARK(BM_SpanOff)->ThreadRange(1, 2);

std::shared_ptr<TracerProvider> Install(double rate) {
  auto processor = std::make_unique<BatchSpanProcessor>(std::make_shared<Discard>());
  gProcessor = processor.get();
  auto provider =
      std::make_shared<TracerProvider>(Resource{}, SamplerForRate(rate), std::move(processor));
  tracing::SetGlobalTraceProvider(provider);
  return provider;
}

void BM_SpanOn(benchmark::State& state) {
  static std::shared_ptr<TracerProvider> provider;
  if (state.thread_index() == 0) provider = Install(1.0);
  auto [parent, root] = tracing::Start(Context::Background(), "request");
  for (auto _ : state) {
    auto [ctx, span] = tracing::Start(parent, "keys.getApiKey");
    span.SetAttribute("mode", "rw");
    span.End();
    benchmark::DoNotOptimize(ctx);
  }
  root.End();
  Report(state, 1000);
  if (state.thread_index() == 0) {
    // How many spans took the whole path to the exporter, and how many a full queue refused.
    BatchStats stats = gProcessor->Stats();
    state.counters["exported"] = static_cast<double>(stats.exported);
    state.counters["dropped"] = static_cast<double>(stats.dropped);
  }
}
BENCHMARK(BM_SpanOn)->ThreadRange(1, 2)->UseRealTime();

void BM_SpanOnNotSampled(benchmark::State& state) {
  auto provider = Install(0.0);
  for (auto _ : state) {
    auto [ctx, span] = tracing::Start(Context::Background(), "keys.getApiKey");
    span.End();
    benchmark::DoNotOptimize(ctx);
  }
  Report(state, 1000);
  tracing::SetGlobalTraceProvider(nullptr);
}
BENCHMARK(BM_SpanOnNotSampled);

}  // namespace
}  // namespace velto::otel

BENCHMARK_MAIN();
