// A whole key verification answered from a fresh cache entry: hashing aside, what every
// authenticated request pays. Needs the development database (scripts/dev-db start; source
// out/dev-db/env) only to build the service; the timed loop never reaches it.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "internal/services/caches/caches.h"
#include "internal/services/keys/keys.h"
#include "pkg/clock/clock.h"
#include "pkg/db/db.h"
#include "pkg/hash/hash.h"

namespace velto::keys {
namespace {

void BM_VerifyFreshKey(benchmark::State& state) {
  const char* dsn = std::getenv("VELTO_TEST_MYSQL_DSN");
  if (dsn == nullptr) {
    state.SkipWithError("VELTO_TEST_MYSQL_DSN is not set");
    return;
  }
  static clock::TestClock clk;
  static auto database = std::move(*::velto::db::New({.PrimaryDSN = dsn}));
  static auto mysqlView = ::velto::db::ToMySQL(*database);
  static auto registry = std::move(*caches::New({.Clock = &clk, .NodeID = "bench"}));
  static rbac::RBAC evaluator;
  static auto service = std::move(*New({.DB = mysqlView.get(),
                                        .RBAC = &evaluator,
                                        .Region = "local",
                                        .KeyCache = registry->VerificationKeyByHash.get()}));
  std::string hash = hash::Sha256("sk_bench_token");
  db::FindKeyForVerificationRow row;
  row.ID = "key_bench";
  row.WorkspaceID = "ws_bench";
  row.ForWorkspaceID = mysql::Null<std::string>("ws_target");
  row.ForWorkspaceEnabled = mysql::Null<bool>(true);
  row.WorkspaceEnabled = mysql::Null<bool>(true);
  row.Enabled = true;
  db::CachedKey data(row, {"project.*.read_deployment", "project.*.create_deployment"});
  registry->VerificationKeyByHash->Set(Context::Background(), hash, data);
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto v = service->Get(ctx, hash);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VerifyFreshKey);

}  // namespace
}  // namespace velto::keys

BENCHMARK_MAIN();
