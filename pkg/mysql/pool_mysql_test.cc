// The connection layer against the real server: round trips of every value type, NULLs,
// prepared-statement caching, deadlines, an exhausted pool and a connection lost in the
// middle of a transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/mysql/conn.h"
#include "pkg/mysql/mysql.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/mysql/pool.h"

namespace velto::mysql {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTO_REQUIRE_MYSQL(dsn);
    dsn_ = dsn;
    auto pool = Pool::Open(dsn_);
    ASSERT_TRUE(pool.ok()) << pool.error().Text();
    pool_ = *pool;
  }
  void TearDown() override {
    if (pool_) pool_->Close().Ignore();
  }
  void MustExec(std::string_view q, Args args = {}) {
    auto r = pool_->Exec(Context::Background(), q, args.span());
    ASSERT_TRUE(r.ok()) << q << ": " << r.error().Text();
  }
  std::string dsn_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, RoundTripOfEveryValueTypeAndNull) {
  std::string table = mysqltest::UniqueName("rt");
  MustExec("CREATE TABLE " + table +
           " (pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, s VARCHAR(2000) NULL, "
           "i BIGINT NULL, u BIGINT UNSIGNED NULL, small SMALLINT NULL, f DOUBLE NULL, "
           "b BOOLEAN NULL, bin LONGBLOB NULL, j JSON NULL, dt DATETIME(3) NULL, "
           "e ENUM('a','b') NULL)");
  std::string longText(5000, 'x');
  longText[4999] = 'y';
  std::string binary("\0\xff\x01zz", 5);
  TimePoint when =
      TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 2 / 29)) + 13h + 5min + 7s + 123ms;
  MustExec("CREATE TABLE " + table + "_big (t LONGTEXT)");
  MustExec("INSERT INTO " + table + "_big VALUES (?)", {Value(longText)});
  auto ins = pool_->Exec(
      Context::Background(),
      "INSERT INTO " + table +
          " (s, i, u, small, f, b, bin, j, dt, e) VALUES (?,?,?,?,?,?,?,?,?,?)",
      Args({Value("héllo ✓"), Value(int64_t{-9007199254740993}),
            Value(uint64_t{18446744073709551615u}), Value(int16_t{-32768}), Value(2.5), Value(true),
            Value(Blob{binary}), Value(R"({"a":[1,2]})"), Value(when), Value("b")})
          .span());
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_EQ(ins->RowsAffected, 1);
  EXPECT_GT(ins->LastInsertId, 0);
  MustExec("INSERT INTO " + table + " (s) VALUES (NULL)");

  auto rows =
      pool_->Query(Context::Background(),
                   "SELECT s, i, u, small, f, b, bin, j, dt, e FROM " + table + " ORDER BY pk", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  std::string s, j, e;
  int64_t i = 0;
  uint64_t u = 0;
  int16_t small = 0;
  double f = 0;
  bool b = false;
  Bytes bin;
  TimePoint dt;
  ASSERT_FALSE(rows->Scan(s, i, u, small, f, b, bin, j, dt, e));
  EXPECT_EQ(s, "héllo ✓");
  EXPECT_EQ(i, -9007199254740993);
  EXPECT_EQ(u, 18446744073709551615u);
  EXPECT_EQ(small, -32768);
  EXPECT_EQ(f, 2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(*bin, binary);
  EXPECT_EQ(j, R"({"a":[1,2]})");
  EXPECT_EQ(dt, when);  // DATETIME reads back as the same UTC instant
  EXPECT_EQ(e, "b");
  ASSERT_TRUE(rows->Next());
  NullString ns("x");
  NullInt64 ni(1);
  Null<uint64_t> nu(1);
  NullInt16 nsmall(1);
  Null<double> nf(1);
  NullBool nb(true);
  Bytes nbin = std::string("x");
  RawJSON nj("x");
  NullTime ndt(when);
  NullString ne("x");
  ASSERT_FALSE(rows->Scan(ns, ni, nu, nsmall, nf, nb, nbin, nj, ndt, ne));
  EXPECT_FALSE(ns.Valid || ni.Valid || nu.Valid || nsmall.Valid || nf.Valid || nb.Valid ||
               ndt.Valid || ne.Valid);
  EXPECT_FALSE(nbin.has_value());
  EXPECT_FALSE(nj.bytes.has_value());
  EXPECT_FALSE(rows->Next());

  // A value longer than the first fetch buffer comes back whole.
  auto big = pool_->Query(Context::Background(), "SELECT t FROM " + table + "_big", {});
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(big->Next());
  std::string got;
  ASSERT_FALSE(big->Scan(got));
  EXPECT_EQ(got, longText);

  MustExec("DROP TABLE " + table);
  MustExec("DROP TABLE " + table + "_big");
}

TEST_F(PoolTest, ServerErrorsKeepTheirNumbers) {
  auto r = pool_->Exec(Context::Background(), "SELEC 1", {});
  ASSERT_FALSE(r.ok());
  const auto* my = errors::As<MySQLError>(r.error());
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(my->Number, 1064);
  std::string table = mysqltest::UniqueName("dup");
  MustExec("CREATE TABLE " + table + " (id INT PRIMARY KEY)");
  MustExec("INSERT INTO " + table + " VALUES (?)", {Value(int32_t{1})});
  auto dup = pool_->Exec(Context::Background(), "INSERT INTO " + table + " VALUES (?)",
                         Args({Value(int32_t{1})}).span());
  EXPECT_TRUE(IsDuplicateKeyError(dup.error())) << dup.error().Text();
  auto wrongCount = pool_->Exec(Context::Background(), "INSERT INTO " + table + " VALUES (?)", {});
  EXPECT_EQ(wrongCount.error().Text(), "sql: expected 1 arguments, got 0");
  MustExec("DROP TABLE " + table);
}

// The server refuses to prepare a PREPARE: Exec sends it as text when it has no arguments,
// and only then; a second statement on the same session sees the first one's effect.
TEST_F(PoolTest, AnUnpreparableStatementRunsAsTextOnlyThroughExecWithoutArguments) {
  pool_->SetMaxOpenConns(1);
  constexpr uint16_t kUnsupportedPS = 1295;
  auto number = [](const Error& err) {
    const auto* my = errors::As<MySQLError>(err);
    return my == nullptr ? 0 : my->Number;
  };
  MustExec("PREPARE velto_text_stmt FROM 'SELECT 1'");
  MustExec("DEALLOCATE PREPARE velto_text_stmt");  // fails unless the PREPARE ran
  auto query = pool_->Query(Context::Background(), "PREPARE velto_text_stmt FROM 'SELECT 1'", {});
  EXPECT_EQ(number(query.error()), kUnsupportedPS) << query.error().Text();
  auto withArgs = pool_->Exec(Context::Background(), "PREPARE velto_text_stmt FROM ?",
                              Args({Value(std::string("SELECT 1"))}).span());
  EXPECT_EQ(number(withArgs.error()), kUnsupportedPS) << withArgs.error().Text();
  // The refusals leave the connection usable.
  auto after = pool_->Query(Context::Background(), "SELECT 1", {});
  EXPECT_TRUE(after.ok()) << after.error().Text();
}

TEST_F(PoolTest, StatementsArePreparedOncePerConnection) {
  pool_->SetMaxOpenConns(1);
  pool_->SetMaxIdleConns(1);
  auto count = [&]() {
    auto rows = pool_->Query(Context::Background(),
                             "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                             "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'",
                             {});
    EXPECT_TRUE(rows.ok());
    int64_t n = -1;
    if (rows.ok() && rows->Next()) {
      EXPECT_FALSE(rows->Scan(n));
    }
    return n;
  };
  int64_t before = count();
  for (int i = 0; i < 5; ++i) {
    auto r = pool_->Query(Context::Background(), "SELECT ? + 1", Args({Value(int64_t{i})}).span());
    ASSERT_TRUE(r.ok());
  }
  int64_t after = count();
  EXPECT_EQ(after - before, 1);  // one prepare of the statement, cached afterwards
}

TEST_F(PoolTest, StatementPastItsDeadlineIsCancelledAndConnectionNotReused) {
  pool_->SetMaxOpenConns(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = pool_->Query(ctx, "SELECT SLEEP(60)", {});
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), DeadlineExceeded())) << r.error().Text();
  // Ended by its 300 ms deadline, not by the statement's minute; half of that is margin
  // enough for a loaded machine.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(pool_->Stats().open, 0);  // the interrupted connection was closed, not pooled
  auto next = pool_->Query(Context::Background(), "SELECT 1", {});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  ASSERT_TRUE(next->Next());
  int64_t one = 0;
  EXPECT_FALSE(next->Scan(one));
  EXPECT_EQ(one, 1);
}

TEST_F(PoolTest, ExhaustedPoolWaitersHonourTheirDeadline) {
  pool_->SetMaxOpenConns(1);
  auto held = pool_->Acquire(Context::Background());
  ASSERT_TRUE(held.ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = pool_->Query(ctx, "SELECT 1", {});
  cancel();
  EXPECT_TRUE(errors::Is(r.error(), DeadlineExceeded())) << r.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(pool_->Stats().waiting, 0);

  // A waiter gets the connection as soon as it comes back.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    held->Release();
  });
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 30s);
  auto ok = pool_->Query(ctx2, "SELECT 1", {});
  cancel2();
  giver.join();
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_GE(pool_->Stats().waitCount, 2);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrderAndCloseReleasesThem) {
  pool_->SetMaxOpenConns(1);
  auto held = pool_->Acquire(Context::Background());
  ASSERT_TRUE(held.ok());
  auto waitFor = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool_->Stats().waiting != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(pool_->Stats().waiting, n);
  };
  // Each waiter records its turn and keeps the connection until the next one queues, so a
  // caller that overtook another would show up out of order.
  std::vector<int> served;
  std::mutex servedMu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool_->Acquire(Context::Background());
      ASSERT_TRUE(lease.ok()) << lease.error().Text();
      std::lock_guard lk(servedMu);
      served.push_back(i);
    });
    waitFor(i + 1);
  }
  held->Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool_->Stats().open, 1);

  // Closing the pool wakes a waiter at once with the pool's own error.
  auto again = pool_->Acquire(Context::Background());
  ASSERT_TRUE(again.ok());
  Error waited;
  std::thread waiter([&] { waited = pool_->Acquire(Context::Background()).error(); });
  waitFor(1);
  EXPECT_FALSE(pool_->Close());
  waiter.join();
  EXPECT_TRUE(errors::Is(waited, ErrPoolClosed())) << waited.Text();
}

TEST_F(PoolTest, AThreadGetsBackTheConnectionItReturned) {
  // The connection a lease holds, by its server-side id.
  auto idOf = [](Lease& lease) {
    auto rows = lease->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    uint64_t id = 0;
    if (rows.ok() && rows->Next()) {
      EXPECT_FALSE(rows->Scan(id));
    }
    return id;
  };
  auto mine = pool_->Acquire(Context::Background());
  auto theirs = pool_->Acquire(Context::Background());
  ASSERT_TRUE(mine.ok() && theirs.ok());
  uint64_t myId = idOf(*mine);
  mine->Release();
  // Returned later, by another thread: the most recent idle connection is not this thread's.
  std::thread other([&] { theirs->Release(); });
  other.join();
  auto again = pool_->Acquire(Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(idOf(*again), myId);
}

TEST_F(PoolTest, SurplusIdleConnectionsAreReusedThenClosedAfterTheirGrace) {
  pool_->SetMaxOpenConns(3);
  pool_->SetMaxIdleConns(1);
  auto ids = [&] {
    std::vector<Lease> leases;
    std::set<uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool_->Acquire(Context::Background());
      EXPECT_TRUE(lease.ok()) << lease.error().Text();
      if (!lease.ok()) break;
      auto rows = (*lease)->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
      uint64_t id = 0;
      if (rows.ok() && rows->Next()) {
        EXPECT_FALSE(rows->Scan(id));
      }
      seen.insert(id);
      leases.push_back(std::move(*lease));
    }
    return seen;  // the leases go back here
  };
  std::set<uint64_t> first = ids();
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(pool_->Stats().open, 3);
  // Asked for again at once, the same connections serve: none was closed and reopened.
  EXPECT_EQ(ids(), first);
  // At rest the pool shrinks to its idle limit.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool_->Stats().open > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool_->Stats().open, 1);
  EXPECT_EQ(pool_->Stats().idle, 1);
}

TEST_F(PoolTest, LostConnectionMidTransactionRollsBackAndIsReported) {
  std::string table = mysqltest::UniqueName("lost");
  MustExec("CREATE TABLE " + table + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  auto tx = pool_->Begin(Context::Background());
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_TRUE((*tx)
                  ->Exec(Context::Background(), "INSERT INTO " + table + " VALUES (?)",
                         Args({Value(int32_t{7})}).span())
                  .ok());
  auto idRows = (*tx)->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(idRows.ok());
  ASSERT_TRUE(idRows->Next());
  uint64_t id = 0;
  ASSERT_FALSE(idRows->Scan(id));

  // Another session kills the transaction's connection.
  MustExec("KILL CONNECTION " + std::to_string(id));
  auto next = (*tx)->Exec(Context::Background(), "INSERT INTO " + table + " VALUES (?)",
                          Args({Value(int32_t{8})}).span());
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(IsConnectionError(next.error())) << next.error().Text();
  Error rollback = (*tx)->Rollback();
  EXPECT_TRUE(rollback) << "a rollback on a lost connection must be reported";
  EXPECT_TRUE((*tx)->Commit() == ErrTxDone());

  auto rows = pool_->Query(Context::Background(), "SELECT COUNT(*) FROM " + table, {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  int64_t n = -1;
  ASSERT_FALSE(rows->Scan(n));
  EXPECT_EQ(n, 0);  // the server rolled the insert back
  MustExec("DROP TABLE " + table);
}

TEST_F(PoolTest, TransactionCommitAndRollback) {
  std::string table = mysqltest::UniqueName("tx");
  MustExec("CREATE TABLE " + table + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  for (bool commit : {true, false}) {
    auto tx = pool_->Begin(Context::Background());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)
                    ->Exec(Context::Background(), "INSERT INTO " + table + " VALUES (?)",
                           Args({Value(int32_t{commit ? 1 : 2})}).span())
                    .ok());
    EXPECT_FALSE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_TRUE((*tx)->Rollback() == ErrTxDone());
  }
  auto rows = pool_->Query(Context::Background(), "SELECT id FROM " + table, {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->RowCount(), 1u);
  MustExec("DROP TABLE " + table);
}

TEST_F(PoolTest, IdleConnectionKilledByTheServerIsReplaced) {
  pool_->SetMaxOpenConns(1);
  pool_->SetMaxIdleConns(1);
  auto idRows = pool_->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(idRows.ok());
  ASSERT_TRUE(idRows->Next());
  uint64_t id = 0;
  ASSERT_FALSE(idRows->Scan(id));
  // Kill it from a connection outside the pool.
  auto other = Pool::Open(dsn_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(
      (*other)->Exec(Context::Background(), "KILL CONNECTION " + std::to_string(id), {}).ok());
  (*other)->Close().Ignore();
  // The pooled connection sees the server's close only once it arrives: poll for it. The
  // read is vouched for: taken back within a second, the connection is not checked first.
  for (int i = 0; i < 100; ++i) {
    auto r = pool_->Query(Context::Background(), "SELECT CONNECTION_ID()", {}, Resend::kPlainRead);
    ASSERT_TRUE(r.ok()) << "a dead idle connection must be replaced, got " << r.error().Text();
    ASSERT_TRUE(r->Next());
    uint64_t now = 0;
    ASSERT_FALSE(r->Scan(now));
    if (now != id) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the killed connection was never replaced";
}

// A connection that rested less than a second is used without the liveness check: when the
// server has closed it, a read its caller vouched for is sent again on a checked connection;
// the same text without the vouch, and a statement that may write, keep their connection error
// rather than risk running twice.
TEST_F(PoolTest, BrieflyIdleConnectionKilledByTheServer) {
  pool_->SetMaxOpenConns(1);
  pool_->SetMaxIdleConns(1);
  auto other = Pool::Open(dsn_);
  ASSERT_TRUE(other.ok());
  auto connectionId = [&](Resend resend) -> Result<uint64_t> {
    auto r = pool_->Query(Context::Background(), "SELECT CONNECTION_ID()", {}, resend);
    if (!r.ok()) return r.error();
    uint64_t id = 0;
    if (r.ok() && r->Next()) {
      EXPECT_FALSE(r->Scan(id));
    }
    return id;
  };
  auto kill = [&](uint64_t id) {
    ASSERT_TRUE(
        (*other)->Exec(Context::Background(), "KILL CONNECTION " + std::to_string(id), {}).ok());
    // The server closes the socket as the killed session ends: from then on the pooled
    // connection is broken.
    ASSERT_TRUE(mysqltest::SessionEnds(**other, id));
  };

  auto first = connectionId(Resend::kPlainRead);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  kill(*first);
  auto second = connectionId(Resend::kPlainRead);  // the read ran again on a new connection
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(*second, *first);

  kill(*second);
  auto unvouched = connectionId(Resend::kNever);
  ASSERT_FALSE(unvouched.ok()) << "a SELECT nobody vouched for was sent again";
  EXPECT_TRUE(IsConnectionError(unvouched.error())) << unvouched.error().Text();

  auto third = connectionId(Resend::kPlainRead);  // the broken connection was not kept
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_NE(*third, *second);
  kill(*third);
  auto write = pool_->Exec(Context::Background(), "DO 1", {});
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(IsConnectionError(write.error())) << write.error().Text();
  auto fourth = connectionId(Resend::kPlainRead);
  ASSERT_TRUE(fourth.ok()) << fourth.error().Text();
  EXPECT_NE(*fourth, *third);
  (*other)->Close().Ignore();
}

// A SELECT with an effect, its connection killed while it runs, is not run again: the sequence
// advances once. Through the replica, as every caller reaches the pool.
TEST_F(PoolTest, AKilledSelectWithAnEffectRunsOnce) {
  pool_->SetMaxOpenConns(1);
  pool_->SetMaxIdleConns(1);
  std::string seq = mysqltest::UniqueName("seq");
  MustExec("CREATE SEQUENCE " + seq + " START WITH 1 INCREMENT BY 1 NOCACHE");
  auto other = Pool::Open(dsn_);
  ASSERT_TRUE(other.ok());
  Replica replica("rw", pool_);
  const std::string statement = "SELECT NEXTVAL(" + seq + "), SLEEP(3)";

  // Warm: the next statement takes this connection without the liveness check.
  auto warm = pool_->Query(Context::Background(), "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(warm.ok()) << warm.error().Text();
  ASSERT_TRUE(warm->Next());
  uint64_t id = 0;
  ASSERT_FALSE(warm->Scan(id));
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    // Once the statement sleeps (its NEXTVAL drawn), kill its connection.
    for (int i = 0; i < 500 && !killed; ++i) {
      std::this_thread::sleep_for(10ms);
      auto state = (*other)->Query(Context::Background(),
                                   "SELECT STATE FROM information_schema.PROCESSLIST WHERE ID = ?",
                                   Args({Value(id)}).span());
      std::string text;
      if (!state.ok() || !state->Next() || state->Scan(text) || text != "User sleep") continue;
      killed =
          (*other)->Exec(Context::Background(), "KILL CONNECTION " + std::to_string(id), {}).ok();
    }
  });
  auto r = replica.QueryContext(Context::Background(), statement, {});
  killer.join();
  ASSERT_TRUE(killed.load()) << "the statement was never seen running";
  ASSERT_FALSE(r.ok()) << "a killed statement reported success";
  EXPECT_TRUE(IsConnectionError(r.error())) << r.error().Text();

  auto next = (*other)->Query(Context::Background(), "SELECT NEXTVAL(" + seq + ")", {});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  ASSERT_TRUE(next->Next());
  int64_t value = 0;
  ASSERT_FALSE(next->Scan(value));
  EXPECT_EQ(value, 2) << "the killed statement drew " << value - 1 << " values";
  MustExec("DROP SEQUENCE " + seq);
  (*other)->Close().Ignore();
}

TEST_F(PoolTest, ClosedPoolRefusesAndClosingTwiceSucceeds) {
  EXPECT_FALSE(pool_->Close());
  EXPECT_FALSE(pool_->Close());
  EXPECT_TRUE(pool_->Exec(Context::Background(), "SELECT 1", {}).error() == ErrPoolClosed());
}

TEST(PoolConnect, UnreachableServerFailsWithAConnectionError) {
  // A port nothing listens on: bind one, learn it, close it.
  auto pool = Pool::Open("u:p@tcp(127.0.0.1:1)/db?parseTime=true&timeout=2s");
  ASSERT_TRUE(pool.ok());
  Error err = (*pool)->Ping(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsConnectionError(err)) << err.Text();
  EXPECT_EQ(err.Text().find(":p@"), std::string::npos);
}

}  // namespace
}  // namespace velto::mysql

namespace velto::mysql {
namespace {

TEST_F(PoolTest, ConnectDeadlineDoesNotLimitLaterStatements) {
  pool_->SetMaxOpenConns(1);
  {
    // The connection is made under a short deadline...
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
    ASSERT_FALSE(pool_->Ping(ctx));
    cancel();
  }
  // ...and must still run a statement that takes longer than that deadline.
  auto rows = pool_->Query(Context::Background(), "SELECT SLEEP(2.5)", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
}

}  // namespace
}  // namespace velto::mysql

namespace velto::mysql {
namespace {

// Many threads over a small pool: every statement succeeds, nothing deadlocks, and the pool
// ends with its connections idle and no waiter left.
TEST_F(PoolTest, ManyThreadsOverASmallPool) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  pool_->SetMaxOpenConns(4);
  pool_->SetMaxIdleConns(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
        auto rows =
            pool_->Query(ctx, "SELECT ? * 2", std::vector<Value>{Value(int64_t{t * 1000 + i})});
        cancel();
        int64_t got = -1;
        if (!rows.ok() || !rows->Next() || rows->Scan(got) || got != 2 * (t * 1000 + i)) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  PoolStats stats = pool_->Stats();
  EXPECT_LE(stats.open, 4);
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_EQ(stats.waiting, 0);
}

}  // namespace
}  // namespace velto::mysql

namespace velto::mysql {
namespace {

TEST_F(PoolTest, IdleConnectionsPastTheirIdleTimeAreClosedWithoutCallers) {
  pool_->SetMaxIdleConns(4);
  pool_->SetConnMaxIdleTime(std::chrono::milliseconds(200));
  ASSERT_FALSE(pool_->Ping(Context::Background()));
  EXPECT_EQ(pool_->Stats().idle, 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool_->Stats().open > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool_->Stats().open, 0);
  // And the pool still works.
  EXPECT_FALSE(pool_->Ping(Context::Background()));
}

}  // namespace
}  // namespace velto::mysql
