// FindDeploymentById through the query catalogue (pool, prepared-statement cache, span,
// metrics, scanning into the 36-field record) against the same prepared statement run with
// the raw Connector/C API on the same server: single-threaded latency and throughput at 32
// threads. Prints each figure and the catalogue/raw ratios.
//
//   scripts/dev-db start && source out/dev-db/env && out/bench/db/db_bench
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/dbtest/test_querier_generated.h"
#include "pkg/mysql/dsn.h"

namespace velto {
namespace {

constexpr int kThreads = 32;
std::string gDSN;
std::string gDeploymentId;
db::Database* gDatabase = nullptr;
// A replica whose pool has as many connections as the raw benchmark has threads.
mysql::Replica* gWide = nullptr;

void RunCatalogue(benchmark::State& state, mysql::Replica& replica) {
  Context ctx;
  for (auto _ : state) {
    auto d = db::Query.FindDeploymentById(ctx, replica, gDeploymentId);
    if (!d.ok()) {
      state.SkipWithError(d.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(d->ID);
  }
  state.SetItemsProcessed(state.iterations());
}

void Catalogue(benchmark::State& state) { RunCatalogue(state, gDatabase->RO()); }
void CatalogueWide(benchmark::State& state) { RunCatalogue(state, *gWide); }

// One connection and one prepared statement per thread, results fetched into fixed buffers.
struct RawClient {
  MYSQL* my = nullptr;
  MYSQL_STMT* stmt = nullptr;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  bool ok = false;

  RawClient() {
    auto dsn = mysql::ParseDSN(gDSN);
    my = mysql_init(nullptr);
    if (!dsn.ok() ||
        !mysql_real_connect(my, dsn->Host().c_str(), dsn->User.c_str(), dsn->Passwd.c_str(),
                            dsn->DBName.c_str(), dsn->Port(), nullptr, 0)) {
      return;
    }
    stmt = mysql_stmt_init(my);
    std::string_view q = db::kFindDeploymentById;
    if (mysql_stmt_prepare(stmt, q.data(), q.size()) != 0) return;
    unsigned n = mysql_stmt_field_count(stmt);
    binds.assign(n, MYSQL_BIND{});
    buffers.assign(n, std::vector<char>(4096));
    lengths.assign(n, 0);
    nulls.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    ok = true;
  }
  ~RawClient() {
    if (stmt) mysql_stmt_close(stmt);
    if (my) mysql_close(my);
  }
  bool Run(const std::string& id) {
    MYSQL_BIND param{};
    unsigned long len = id.size();
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = const_cast<char*>(id.data());
    param.buffer_length = id.size();
    param.length = &len;
    if (mysql_stmt_bind_param(stmt, &param) != 0 || mysql_stmt_execute(stmt) != 0 ||
        mysql_stmt_bind_result(stmt, binds.data()) != 0) {
      return false;
    }
    int rows = 0;
    while (mysql_stmt_fetch(stmt) == 0) ++rows;
    mysql_stmt_free_result(stmt);
    return rows == 1;
  }
};

void Raw(benchmark::State& state) {
  RawClient client;
  if (!client.ok) {
    state.SkipWithError("raw client could not connect or prepare");
    return;
  }
  for (auto _ : state) {
    if (!client.Run(gDeploymentId)) {
      state.SkipWithError("raw statement failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Catalogue)->Name("FindDeploymentById/catalogue/latency")->UseRealTime();
BENCHMARK(Raw)->Name("FindDeploymentById/raw/latency")->UseRealTime();
BENCHMARK(Catalogue)
    ->Name("FindDeploymentById/catalogue/throughput")
    ->Threads(kThreads)
    ->UseRealTime();
BENCHMARK(CatalogueWide)
    ->Name("FindDeploymentById/catalogue-32-connections/throughput")
    ->Threads(kThreads)
    ->UseRealTime();
BENCHMARK(Raw)->Name("FindDeploymentById/raw/throughput")->Threads(kThreads)->UseRealTime();

// Keeps each run's figures for the ratio lines.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions, the ratios use the medians.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.benchmark_name();
      latencyNs[name] = r.GetAdjustedRealTime();
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) perSecond[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Find(const std::map<std::string, double>& m, std::string_view prefix) const {
    for (const auto& [k, v] : m) {
      if (k.rfind(prefix, 0) == 0) return v;
    }
    return 0;
  }
  std::map<std::string, double> latencyNs, perSecond;
};

int Setup() {
  const char* dsn = std::getenv("VELTO_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr,
                 "VELTO_TEST_MYSQL_DSN is not set: scripts/dev-db start; source out/dev-db/env\n");
    return 1;
  }
  gDSN = dsn;
  auto database = db::New(db::Config{.PrimaryDSN = gDSN});
  if (!database.ok()) {
    std::fprintf(stderr, "%s\n", database.error().Text().c_str());
    return 1;
  }
  gDatabase = database->release();
  auto wide = mysql::Pool::Open(gDSN);
  if (!wide.ok()) return 1;
  (*wide)->SetMaxOpenConns(kThreads);
  (*wide)->SetMaxIdleConns(kThreads);
  gWide = new mysql::Replica("rw", *wide);
  gDeploymentId = "dep_bench_" + std::to_string(::getpid());
  db::dbtest::TestInsertDeploymentParams p;
  p.ID = gDeploymentId;
  p.K8sName = gDeploymentId;
  p.WorkspaceID = "ws_bench";
  p.ProjectID = "proj_bench";
  p.EnvironmentID = "env_bench";
  p.AppID = "app_bench";
  p.Image = mysql::NullString("registry.example/app:1.2.3");
  p.GitCommitSha = mysql::NullString("0123456789abcdef0123456789abcdef01234567");
  p.GitBranch = mysql::NullString("main");
  p.GitCommitMessage = mysql::NullString("Make the thing faster");
  p.CpuMillicores = 250;
  p.MemoryMib = 256;
  p.DesiredState = db::DeploymentsDesiredStateRunning;
  p.Command = dbtype::StringSlice{"/app", "--serve"};
  p.Port = 8080;
  p.ShutdownSignal = db::DeploymentsShutdownSignalSigterm;
  p.UpstreamProtocol = db::DeploymentsUpstreamProtocolHttp1;
  p.Healthcheck = {dbtype::Healthcheck{"GET", "/health", 10, 2, 3, 1}, true};
  p.Status = db::DeploymentsStatusReady;
  p.Trigger = db::DeploymentsTriggerApi;
  p.CreatedAt = 1700000000000;
  auto r = db::dbtest::Query.TestInsertDeployment(Context(), gDatabase->RW(), p);
  if (!r.ok()) {
    std::fprintf(stderr, "inserting the deployment: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace velto

int main(int argc, char** argv) {
  if (int rc = velto::Setup()) return rc;
  // Medians of five runs, interleaved so that a change in the machine's load touches both
  // sides alike, unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  args.insert(args.begin() + 1, aggregates.data());
  args.insert(args.begin() + 1, reps.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  velto::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double cat = reporter.Find(reporter.latencyNs, "FindDeploymentById/catalogue/latency");
  double raw = reporter.Find(reporter.latencyNs, "FindDeploymentById/raw/latency");
  double catT = reporter.Find(reporter.perSecond, "FindDeploymentById/catalogue/throughput");
  double rawT = reporter.Find(reporter.perSecond, "FindDeploymentById/raw/throughput");
  double wideT =
      reporter.Find(reporter.perSecond, "FindDeploymentById/catalogue-32-connections/throughput");
  if (cat > 0 && raw > 0) {
    std::printf("latency: catalogue %.1f us, raw %.1f us, ratio %.3f (goal <= 1.15)\n", cat / 1e3,
                raw / 1e3, cat / raw);
  }
  if (catT > 0 && rawT > 0) {
    std::printf(
        "throughput at %d threads: catalogue %.0f/s, raw %.0f/s, ratio %.3f (goal >= 0.90)\n",
        velto::kThreads, catT, rawT, catT / rawT);
  }
  if (wideT > 0 && rawT > 0) {
    std::printf("throughput at %d threads, pool of %d connections: catalogue %.0f/s, ratio %.3f\n",
                velto::kThreads, velto::kThreads, wideT, wideT / rawT);
  }
  std::string cleanup = "DELETE FROM deployments WHERE id = ?";
  velto::gDatabase->RW()
      .ExecContext(velto::Context(), cleanup, {velto::mysql::Value(velto::gDeploymentId)})
      .error()
      .Ignore();
  return 0;
}
