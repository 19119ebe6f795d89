// Opening the database against the real server: replicas and their modes, the MySQL view
// over the same pools, closing, the spans and metrics of a few calls, the strict session every
// connection runs in, and the catalogue's reads sent again after a lost connection.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/db/db.h"
#include "pkg/mysql/conn.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"
#include "pkg/prometheus/lazy/registry.h"

namespace velto::db {
namespace {

// The value of one sample of the process registry; -1 when absent.
double Sample(const std::string& family, const std::map<std::string, std::string>& labels,
              bool histogramCount = false) {
  for (const auto& f : lazy::GetRegistry().Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got != labels) continue;
      if (histogramCount) return static_cast<double>(m.histogram.sample_count);
      return m.counter.value;
    }
  }
  return -1;
}

bool FamilyExists(const std::string& family) {
  for (const auto& f : lazy::GetRegistry().Collect()) {
    if (f.name == family) return true;
  }
  return false;
}

double Count(const std::string& replica, const std::string& op, const std::string& status) {
  double v = Sample("velto_database_operations_total",
                    {{"replica", replica}, {"operation", op}, {"status", status}});
  return v < 0 ? 0 : v;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_MYSQL(dsn);
    dsn_ = dsn;
  }
  std::string dsn_;
  Context ctx_;
};

TEST_F(DatabaseTest, WithoutReadDSNBothReplicasShareThePrimaryPool) {
  auto database = New(Config{.PrimaryDSN = dsn_});
  ASSERT_TRUE(database.ok()) << database.error().Text();
  Database& d = **database;
  EXPECT_NE(&d.RO(), &d.RW());
  EXPECT_EQ(d.RO().db(), d.RW().db());
  EXPECT_EQ(d.RO().mode(), "rw");
  EXPECT_EQ(d.RW().mode(), "rw");

  double before = Count("rw", "query_row", "success");
  int64_t one = 0;
  EXPECT_FALSE(d.RO().QueryRowContext(ctx_, "SELECT 1", {}).Scan(one));
  EXPECT_EQ(Count("rw", "query_row", "success") - before, 1);

  auto view = ToMySQL(d);
  EXPECT_EQ(view->RW().db(), d.RW().db());
  EXPECT_EQ(view->RO().db(), d.RO().db());
  EXPECT_EQ(view->RO().mode(), "rw");
  EXPECT_FALSE(view->RO().QueryRowContext(ctx_, "SELECT 1", {}).Scan(one));
  EXPECT_EQ(Count("rw", "query_row", "success") - before, 2);  // labelled like the routes

  // Closing either view closes the shared pool; closing twice succeeds.
  EXPECT_FALSE(d.Close());
  EXPECT_FALSE(d.Close());
  EXPECT_TRUE(view->RW().db()->Closed());
  EXPECT_FALSE(view->Close());
}

TEST_F(DatabaseTest, WithReadDSNReadsAreCountedAsRO) {
  auto database = New(Config{.PrimaryDSN = dsn_, .ReadOnlyDSN = dsn_});
  ASSERT_TRUE(database.ok()) << database.error().Text();
  Database& d = **database;
  EXPECT_NE(d.RO().db(), d.RW().db());
  EXPECT_EQ(d.RO().mode(), "ro");
  double query = Count("ro", "query", "success");
  auto rows = d.RO().QueryContext(ctx_, "SELECT 1", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Count("ro", "query", "success") - query, 1);

  double begin = Count("ro", "begin", "success");
  double txQuery = Count("ro_tx", "query", "success");
  double commit = Count("ro_tx", "commit", "success");
  auto tx = d.RO().Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_TRUE((*tx)->QueryContext(ctx_, "SELECT 1", {}).ok());
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_EQ(Count("ro", "begin", "success") - begin, 1);
  EXPECT_EQ(Count("ro_tx", "query", "success") - txQuery, 1);
  EXPECT_EQ(Count("ro_tx", "commit", "success") - commit, 1);
  EXPECT_FALSE(d.Close());
}

TEST_F(DatabaseTest, SpansAndMetricsOfStatements) {
  auto database = New(Config{.PrimaryDSN = dsn_});
  ASSERT_TRUE(database.ok());
  Replica& rw = (*database)->RW();
  tracingtest::Recorder recorder;

  double execErrors = Count("rw", "exec", "error");
  double latencyBefore =
      Sample("velto_database_operations_latency_seconds",
             {{"replica", "rw"}, {"operation", "exec"}, {"status", "error"}}, true);
  auto failed = rw.ExecContext(ctx_, "SELEC nonsense", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Count("rw", "exec", "error") - execErrors, 1);
  EXPECT_EQ(Sample("velto_database_operations_latency_seconds",
                   {{"replica", "rw"}, {"operation", "exec"}, {"status", "error"}}, true) -
                std::max(latencyBefore, 0.0),
            1);
  // A failing statement does not make the errors counter appear.
  EXPECT_FALSE(FamilyExists("velto_database_operations_errors_total"));
  std::string page = lazy::GetRegistry().Text();
  EXPECT_NE(page.find("# HELP velto_database_operations_latency_seconds Histogram of database "
                      "operation latencies in seconds."),
            std::string::npos);
  EXPECT_NE(page.find("# HELP velto_database_operations_total Total number of database "
                      "operations processed."),
            std::string::npos);
  for (const char* le : {"0.001", "0.002", "0.005", "0.01", "0.02", "0.05", "0.1", "0.2", "0.3",
                         "0.4", "0.5", "0.75", "1", "2", "3", "5", "10", "+Inf"}) {
    EXPECT_NE(page.find("velto_database_operations_latency_seconds_bucket{operation=\"exec\","
                        "replica=\"rw\",status=\"error\",le=\"" +
                        std::string(le) + "\"}"),
              std::string::npos)
        << le;
  }

  // A single-row query whose row is missing: success, unmarked span, error at the scan.
  double rowSuccess = Count("rw", "query_row", "success");
  std::string s;
  Error scan =
      rw.QueryRowContext(ctx_, "SELECT 'x' FROM DUAL WHERE 1 = ?", {mysql::Value(0)}).Scan(s);
  EXPECT_TRUE(scan == mysql::ErrNoRows());
  EXPECT_EQ(Count("rw", "query_row", "success") - rowSuccess, 1);

  auto tx = rw.Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE((*tx)->ExecContext(ctx_, "SELEC broken", {}).ok());
  EXPECT_FALSE((*tx)->Rollback());

  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[0].name, "ExecContext");
  EXPECT_EQ(spans[0].status, tracing::StatusCode::kError);
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("query")->value()), "SELEC nonsense");
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("mode")->value()), "rw");
  EXPECT_EQ(spans[1].name, "QueryRowContext");
  EXPECT_EQ(spans[1].status, tracing::StatusCode::kUnset);
  EXPECT_EQ(spans[2].name, "Begin");
  EXPECT_FALSE(spans[2].Attr("query"));
  EXPECT_EQ(spans[3].name, "Tx.ExecContext");
  EXPECT_EQ(spans[3].status, tracing::StatusCode::kUnset);  // never marked inside a transaction
  EXPECT_EQ(std::get<std::string>(spans[3].Attr("mode")->value()), "rw_tx");
  EXPECT_EQ(spans[4].name, "Tx.Rollback");
  // Commit and Rollback start from the context of Begin: children of the Begin span.
  EXPECT_EQ(spans[4].parentSpanId, spans[2].context.spanId);
  EXPECT_EQ(spans[3].parentSpanId, tracing::SpanId{});

  EXPECT_FALSE((*database)->Close());
}

TEST_F(DatabaseTest, PingContext) {
  auto database = New(Config{.PrimaryDSN = dsn_});
  ASSERT_TRUE(database.ok());
  EXPECT_FALSE((*database)->RW().PingContext(ctx_));
  (*database)->Close().Ignore();
  EXPECT_TRUE((*database)->RW().PingContext(ctx_) == mysql::ErrPoolClosed());
}

// The server's global sql_mode set to `mode` for one scope (through the root account), and
// restored after it.
class GlobalSQLMode {
 public:
  GlobalSQLMode(const std::string& rootDSN, const std::string& mode) {
    auto pool = mysql::Pool::Open(rootDSN);
    if (!pool.ok()) {
      error_ = pool.error();
      return;
    }
    pool_ = *pool;
    Context ctx;
    auto rows = pool_->Query(ctx, "SELECT @@GLOBAL.sql_mode", {});
    Error err = rows.error();
    if (!err) err = rows->Next() ? rows->Scan(saved_) : errors::New("no row");
    if (!err) err = Exec("SET GLOBAL sql_mode = ?", mode);
    error_ = err;
    set_ = !err;
  }
  ~GlobalSQLMode() {
    if (set_) {
      EXPECT_FALSE(Exec("SET GLOBAL sql_mode = ?", saved_));
    }
    if (pool_) pool_->Close().Ignore();
  }
  const Error& error() const { return error_; }

 private:
  Error Exec(std::string_view q, const std::string& v) {
    mysql::Value arg(v);
    return pool_->Exec(Context(), q, std::span<const mysql::Value>(&arg, 1)).error();
  }
  std::shared_ptr<mysql::Pool> pool_;
  std::string saved_;
  bool set_ = false;
  Error error_;
};

// On a server whose global mode stores what does not fit (an unknown enum value as '', an
// over-long text cut), every connection of the pools still refuses it.
TEST_F(DatabaseTest, SessionsAreStrictWhateverTheServersGlobalMode) {
  auto root = mysqltest::DSNFromEnv(mysqltest::kRootDSNVariable);
  if (!root) {
    if (mysqltest::UnderCI()) FAIL() << mysqltest::kRootDSNVariable << " is not set under CI";
    GTEST_SKIP() << mysqltest::kRootDSNVariable << " is not set; source out/dev-db/env";
  }
  GlobalSQLMode lax(*root, "");
  ASSERT_FALSE(lax.error()) << lax.error().Text();
  auto database = New(Config{.PrimaryDSN = dsn_});
  ASSERT_TRUE(database.ok()) << database.error().Text();
  std::string prefix = mysqltest::UniqueName("strict");
  auto route = [&](const std::string& id, FrontlineRoutesSticky sticky) {
    return InsertFrontlineRouteParams{.ID = id,
                                      .ProjectID = "p",
                                      .AppID = "a",
                                      .DeploymentID = prefix,
                                      .EnvironmentID = "e",
                                      .FullyQualifiedDomainName = id + ".example",
                                      .Sticky = std::move(sticky),
                                      .CreatedAt = 1};
  };
  const std::string longId = prefix + std::string(300, 'x');
  struct Case {
    const char* name;
    InsertFrontlineRouteParams params;
    uint16_t number;
  };
  const Case cases[] = {
      {"unknown enum value", route(prefix + "_enum", FrontlineRoutesSticky("sometimes")), 1265},
      {"over-long id", route(longId, FrontlineRoutesStickyLive), 1406},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Query.InsertFrontlineRoute(ctx_, (*database)->RW(), c.params);
    ASSERT_TRUE(err) << "stored although it does not fit";
    const auto* my = errors::As<mysql::MySQLError>(err);
    ASSERT_NE(my, nullptr) << err.Text();
    EXPECT_EQ(my->Number, c.number) << err.Text();
  }
  auto mode = (*database)->RW().QueryRowContext(ctx_, "SELECT @@SESSION.sql_mode", {});
  std::string session;
  ASSERT_FALSE(mode.Scan(session));
  for (const char* flag : {"STRICT_ALL_TABLES", "NO_ZERO_DATE", "ERROR_FOR_DIVISION_BY_ZERO"}) {
    EXPECT_NE(("," + session + ",").find(std::string(",") + flag + ","), std::string::npos)
        << session;
  }
  // In a transaction too (a fresh connection of its own); nothing of the above was stored.
  auto tx = (*database)->RW().Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  EXPECT_TRUE(Query.InsertFrontlineRoute(ctx_, **tx, cases[0].params));
  EXPECT_FALSE((*tx)->Rollback());
  auto count = (*database)->RW().QueryRowContext(
      ctx_, "SELECT COUNT(*) FROM frontline_routes WHERE deployment_id = ?", {prefix});
  int64_t n = -1;
  ASSERT_FALSE(count.Scan(n));
  EXPECT_EQ(n, 0);
  (*database)->Close().Ignore();
}

// A catalogue read whose connection the server closed while it rested is sent again and
// answers; a text the catalogue does not vouch for fails in the same place.
TEST_F(DatabaseTest, ACatalogueReadRecoversFromAConnectionKilledWhileItRested) {
  auto database = New(Config{.PrimaryDSN = dsn_});
  ASSERT_TRUE(database.ok()) << database.error().Text();
  auto killer = mysql::Pool::Open(dsn_);
  ASSERT_TRUE(killer.ok());
  Replica& rw = (*database)->RW();
  // This thread's connection, killed by another session; the pool hands it back to this
  // thread within the second in which it skips the liveness check.
  auto killMine = [&] {
    uint64_t id = 0;
    ASSERT_FALSE(rw.QueryRowContext(ctx_, "SELECT CONNECTION_ID()", {}).Scan(id));
    ASSERT_TRUE((*killer)->Exec(ctx_, "KILL CONNECTION " + std::to_string(id), {}).ok());
    // The server closes the socket as the killed session ends: wait for that, not a while.
    ASSERT_TRUE(mysqltest::SessionEnds(**killer, id)) << "session " << id << " outlived its KILL";
  };
  std::string missing = mysqltest::UniqueName("nobody");

  ASSERT_NO_FATAL_FAILURE(killMine());
  auto one = Query.FindWorkspaceByID(ctx_, rw, missing);
  EXPECT_TRUE(IsNotFound(one.error())) << one.error().Text();

  ASSERT_NO_FATAL_FAILURE(killMine());
  auto many = Query.ListRegions(ctx_, rw);
  EXPECT_TRUE(many.ok()) << many.error().Text();

  ASSERT_NO_FATAL_FAILURE(killMine());
  int64_t v = 0;
  Error plain = rw.QueryRowContext(ctx_, "SELECT 1", {}).Scan(v);
  EXPECT_TRUE(mysql::IsConnectionError(plain)) << plain.Text();
  (*killer)->Close().Ignore();
  (*database)->Close().Ignore();
}

}  // namespace
}  // namespace velto::db
