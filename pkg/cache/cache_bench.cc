// Fresh hits of the stale-while-revalidate cache: one thread, and eight threads reading
// distinct keys (the figure to compare is items/s per thread count).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/clock/clock.h"

namespace velto::cache {
namespace {

using Value = std::shared_ptr<const std::string>;
constexpr int kKeys = 100000;

struct Shared {
  clock::TestClock clock;
  std::unique_ptr<Cache<std::string, Value>> cache;
  std::vector<std::string> keys;
  Shared() {
    cache = std::move(*New<std::string, Value>({.Fresh = std::chrono::hours(1),
                                                .Stale = std::chrono::hours(2),
                                                .MaxSize = 1000000,
                                                .Resource = "bench",
                                                .Clock = &clock}));
    for (int i = 0; i < kKeys; ++i) {
      keys.push_back("Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0" + std::to_string(i));
      cache->Set(Context::Background(), keys.back(), std::make_shared<const std::string>("v"));
    }
  }
};

Shared& Get() {
  static Shared* s = new Shared();
  return *s;
}

Result<Value> NeverLoad(const Context&) { return errors::New("not reached"); }
Op WriteValue(const Error&) { return Op::kWriteValue; }

void BM_FreshHitSWR(benchmark::State& state) {
  Shared& s = Get();
  Context ctx = Context::Background();
  // The working set: a hot set that stays in the processor's caches, or all keys.
  const size_t working = static_cast<size_t>(state.range(0));
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto r = s.cache->SWR(ctx, s.keys[i % working], NeverLoad, WriteValue);
    benchmark::DoNotOptimize(r);
    i += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshHitSWR)->Arg(1000)->Arg(kKeys)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velto::cache

BENCHMARK_MAIN();
