// Hot paths of the foundation, each beside a reference measured in the same run:
//   id generation          vs. a naive generator (mt19937_64 + uniform_int_distribution)
//   key hash               vs. OpenSSL's one-shot SHA256 + EVP_EncodeBlock
//   disabled log call      vs. an opaque function call
//   dropped wide event     vs. the same event kept and formatted (to a discarding writer)
//   lazy counter increment vs. prometheus-cpp's Family::Add(labels).Increment()
// Run: out/bench/foundation/foundation_bench   (prints the ratios after the table)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <random>

#include "pkg/hash/hash.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/logger_testing.h"
#include "pkg/prometheus/lazy/lazy.h"
#include "pkg/uid/uid.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

void BM_UidNew(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(uid::New(uid::kRequest));
}
BENCHMARK(BM_UidNew)->ThreadRange(1, 4);

void BM_RefNaiveId(benchmark::State& state) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  for (auto _ : state) {
    std::uniform_int_distribution<size_t> pick(0, uid::kAlphabet.size() - 1);
    std::string id = "req_";
    for (int i = 0; i < 9; ++i) id += uid::kAlphabet[pick(gen)];
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_RefNaiveId)->ThreadRange(1, 4);

const std::string kToken = "sk_live_4bZ1xq9Kd7Hq2LmN8pRtVw3Y";

void BM_HashSha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hash::Sha256(kToken));
}
BENCHMARK(BM_HashSha256)->ThreadRange(1, 4);

void BM_RefOpenSSLOneShot(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kToken.data()), kToken.size(), digest);
    std::string out(45, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, 32));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RefOpenSSLOneShot)->ThreadRange(1, 4);

void Discard(std::string_view) {}

void BM_LogDisabled(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logger::testonly::Reset(logger::NewTextHandler(logger::Level::kWarn, Discard));
  }
  for (auto _ : state) logger::Info("request served", "status", 200, "path", "/v2/liveness");
}
BENCHMARK(BM_LogDisabled)->ThreadRange(1, 4);

[[gnu::noinline]] void Opaque(int v) { benchmark::DoNotOptimize(v); }

void BM_RefOpaqueCall(benchmark::State& state) {
  for (auto _ : state) Opaque(200);
}
BENCHMARK(BM_RefOpaqueCall)->ThreadRange(1, 4);

void WideEvent(benchmark::State& state, double rate) {
  if (state.thread_index() == 0) {
    logger::testonly::Reset(logger::NewTextHandler(logger::Level::kInfo, Discard));
    logger::SetSampler(std::make_shared<logger::TailSampler>(1s, rate));
  }
  const Context bg = Context::Background();
  for (auto _ : state) {
    auto [ctx, event] = logger::StartWideEvent(bg, "request", "method", "GET");
    event->Set("path", "/v2/liveness", "status", 200);
    event->End();
  }
}
void BM_WideEventDropped(benchmark::State& state) { WideEvent(state, 0.0); }
void BM_RefWideEventKept(benchmark::State& state) { WideEvent(state, 1.0); }
BENCHMARK(BM_WideEventDropped)->ThreadRange(1, 4);
BENCHMARK(BM_RefWideEventKept)->ThreadRange(1, 4);

lazy::CounterVec gRequests(
    {.Namespace = "velto", .Subsystem = "bench", .Name = "requests_total", .Help = "Benchmark."},
    {"method", "path", "status"});

void BM_LazyCounterIncrement(benchmark::State& state) {
  for (auto _ : state) gRequests.WithLabelValues("GET", "/v2/liveness", "200").Increment();
}
BENCHMARK(BM_LazyCounterIncrement)->ThreadRange(1, 4);

void BM_RefFamilyAdd(benchmark::State& state) {
  auto& family = gRequests.Family();
  for (auto _ : state) {
    family.Add({{"method", "GET"}, {"path", "/v2/liveness"}, {"status", "200"}}).Increment();
  }
}
BENCHMARK(BM_RefFamilyAdd)->ThreadRange(1, 4);

// Prints the table as usual and remembers each figure for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace velto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velto::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_UidNew", "BM_RefNaiveId"},
      {"BM_HashSha256", "BM_RefOpenSSLOneShot"},
      {"BM_LogDisabled", "BM_RefOpaqueCall"},
      {"BM_WideEventDropped", "BM_RefWideEventKept"},
      {"BM_LazyCounterIncrement", "BM_RefFamilyAdd"},
  };
  std::printf("\n%-28s %-24s %10s %10s %8s\n", "figure", "reference", "ns", "ref ns", "ratio");
  for (const auto& [fig, ref] : pairs) {
    for (const char* threads : {"/threads:1", "/threads:4"}) {
      auto a = reporter.times.find(std::string(fig) + threads);
      auto b = reporter.times.find(std::string(ref) + threads);
      if (a == reporter.times.end() || b == reporter.times.end()) continue;
      std::printf("%-28s %-24s %10.1f %10.1f %8.2f\n", (std::string(fig) + threads).c_str(), ref,
                  a->second, b->second, a->second / b->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
