// Authorize against principals holding 1, 100 and 1,000 permissions, with the route's own
// query shape: an "or" of the wildcard project id and the concrete one. "granted" finds
// the concrete permission; "denied" pays for the denial text (and so allocates).
//
// The reference is the same query evaluated over the plain list by linear search
// (rbac::Check over a span), which needs no index: the granted rows print its time per
// check (list_scan_ns) and the ratio (speedup_vs_list_scan), measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/auth/principal/principal.h"

namespace velto::principal {
namespace {

std::vector<std::string> Permissions(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.push_back("project.p_" + std::to_string(i) + ".create_deployment");
  return out;
}

rbac::PermissionQuery Query(const std::string& projectID) {
  return rbac::Or(rbac::T({"project", "*", "create_deployment"}),
                  rbac::T({"project", projectID, "create_deployment"}));
}

void BM_AuthorizeGranted(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Principal p;
  p.Permissions = Permissions(n);
  auto query = Query("p_" + std::to_string(n - 1));  // the last one: worst case for a scan
  for (auto _ : state) {
    Error err = p.Authorize(query);
    benchmark::DoNotOptimize(err);
  }
  // The reference in the same run: the same check scanning the plain list.
  std::vector<std::string> list = Permissions(n);
  auto perOp = [](auto&& fn) {
    constexpr int kRounds = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           kRounds;
  };
  double indexed = perOp([&] { return p.Authorize(query); });
  double scanned = perOp([&] { return rbac::Check(query, std::span<const std::string>(list)); });
  state.counters["list_scan_ns"] = scanned;
  state.counters["speedup_vs_list_scan"] = scanned / indexed;
}
BENCHMARK(BM_AuthorizeGranted)->Arg(1)->Arg(100)->Arg(1000);

void BM_AuthorizeDenied(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Principal p;
  p.Permissions = Permissions(n);
  auto query = Query("p_missing");
  for (auto _ : state) {
    Error err = p.Authorize(query);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_AuthorizeDenied)->Arg(1)->Arg(100)->Arg(1000);

// Reference: the same check over the plain list, scanned linearly.
void BM_CheckListGranted(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> list = Permissions(n);
  auto query = Query("p_" + std::to_string(n - 1));
  for (auto _ : state) {
    Error err = rbac::Check(query, std::span<const std::string>(list));
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_CheckListGranted)->Arg(1)->Arg(100)->Arg(1000);

// What building the index costs, once per principal.
void BM_BuildPermissionSet(benchmark::State& state) {
  std::vector<std::string> list = Permissions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rbac::PermissionSet set(list);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_BuildPermissionSet)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace velto::principal

BENCHMARK_MAIN();
