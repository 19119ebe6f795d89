// FindDeploymentById through the query catalogue (pool, prepared-statement cache, span,
// metrics, scanning into the 36-field record) against the same prepared statement run with
// the raw Connector/C API on the same server: single-threaded latency and throughput at 32
// threads. Prints each figure and the catalogue/raw ratios.
//
// The ratios come from paired measurements, not from the Google Benchmark runs above them: on
// a shared or virtual machine the speed of the database and of the processors drifts by
// several per cent between runs a second apart, more than the difference measured. Latency
// alternates single calls of the two sides on one thread, over rounds on new connections;
// throughput alternates short windows of the sides at 32 threads (median of each side's
// windows).
//
//   scripts/dev-db start && source out/dev-db/env && out/bench/db/db_bench
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

using BenchClock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct PairedLatencies {
  double catalogue = 0, raw = 0, ratio = 0;
};

// One call of each side in turn, in `rounds` rounds of `pairs` pairs. Each round opens new
// connections on both sides: where the scheduler puts a connection's server thread sets its
// latency by as much as half, and it stays put for the connection's life. The medians over
// rounds of each round's median latencies and of their ratio; zeros on a failed call.
PairedLatencies PairedLatency(int rounds, int pairs) {
  std::vector<double> catMedians, rawMedians, ratios;
  Context ctx;
  for (int r = 0; r < rounds; ++r) {
    RawClient raw;
    auto pool = mysql::Pool::Open(gDSN);
    if (!raw.ok || !pool.ok()) return {};
    (*pool)->SetMaxOpenConns(1);
    mysql::Replica replica("ro", *pool);
    std::vector<double> cat, rawNs;
    cat.reserve(static_cast<size_t>(pairs));
    rawNs.reserve(static_cast<size_t>(pairs));
    for (int i = -100; i < pairs; ++i) {  // the first hundred warm both sides up
      auto t0 = BenchClock::now();
      auto d = db::Query.FindDeploymentById(ctx, replica, gDeploymentId);
      auto t1 = BenchClock::now();
      bool rawOk = raw.Run(gDeploymentId);
      auto t2 = BenchClock::now();
      if (!d.ok() || !rawOk) return {};
      if (i < 0) continue;
      cat.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      rawNs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    catMedians.push_back(Median(std::move(cat)));
    rawMedians.push_back(Median(std::move(rawNs)));
    ratios.push_back(catMedians.back() / rawMedians.back());
    (*pool)->Close().Ignore();
  }
  return {Median(catMedians), Median(rawMedians), Median(ratios)};
}

enum class Side { kRaw, kCatalogue, kCatalogueWide };

// Statements per second of one side at kThreads threads during `window`; zero on a failure.
double Window(Side side, std::vector<std::unique_ptr<RawClient>>& clients,
              std::chrono::milliseconds window) {
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  auto start = BenchClock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context ctx;
      mysql::Replica& replica = side == Side::kCatalogueWide ? *gWide : gDatabase->RO();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        bool ok = side == Side::kRaw
                      ? clients[static_cast<size_t>(t)]->Run(gDeploymentId)
                      : db::Query.FindDeploymentById(ctx, replica, gDeploymentId).ok();
        if (!ok) {
          failed = true;
          break;
        }
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& th : threads) th.join();
  double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  return failed ? 0 : static_cast<double>(done.load()) / seconds;
}

struct PairedThroughput {
  double raw = 0, catalogue = 0, catalogueWide = 0;
};

// `rounds` windows of each side, the order rotating each round; the medians.
PairedThroughput AlternatingThroughput(int rounds, std::chrono::milliseconds window) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.push_back(std::make_unique<RawClient>());
    if (!clients.back()->ok) return {};
  }
  const Side order[] = {Side::kRaw, Side::kCatalogue, Side::kCatalogueWide};
  std::vector<double> perSide[3];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      Side side = order[(r + k) % 3];
      double rate = Window(side, clients, window);
      if (rate == 0) return {};
      perSide[static_cast<int>(side)].push_back(rate);
    }
  }
  return {Median(perSide[0]), Median(perSide[1]), Median(perSide[2])};
}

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
  dbtest::TestInsertDeploymentParams p;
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
  auto r = dbtest::Query.TestInsertDeployment(Context(), gDatabase->RW(), p);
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
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\npaired measurements (the figures the goals are for):\n");
  int rc = 0;
  auto l = velto::PairedLatency(15, 2000);
  if (l.ratio > 0) {
    std::printf(
        "latency, 15 rounds of 2000 alternating calls on new connections: medians catalogue "
        "%.1f us, raw %.1f us; median of the rounds' ratios %.3f (goal <= 1.15)\n",
        l.catalogue / 1e3, l.raw / 1e3, l.ratio);
  } else {
    std::fprintf(stderr, "latency: a call failed\n");
    rc = 1;
  }
  auto t = velto::AlternatingThroughput(11, std::chrono::milliseconds(500));
  if (t.raw == 0) {
    std::fprintf(stderr, "throughput: a call failed\n");
    rc = 1;
  } else {
    std::printf(
        "throughput at %d threads, median of 11 alternating 0.5 s windows: raw %.0f/s; "
        "catalogue with a pool of %d connections %.0f/s, ratio %.3f (goal >= 0.90); with the "
        "default pool of %d connections %.0f/s, ratio %.3f\n",
        velto::kThreads, t.raw, velto::kThreads, t.catalogueWide, t.catalogueWide / t.raw,
        velto::db::kMaxOpenConns, t.catalogue, t.catalogue / t.raw);
  }
  std::string cleanup = "DELETE FROM deployments WHERE id = ?";
  velto::gDatabase->RW()
      .ExecContext(velto::Context(), cleanup, {velto::mysql::Value(velto::gDeploymentId)})
      .error()
      .Ignore();
  return rc;
}
