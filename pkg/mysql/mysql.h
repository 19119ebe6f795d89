// The database as the rest of the system uses it: replicas (traced, timed and counted pools),
// traced transactions and the `MySQL` pair of a write and a read replica.
//
//   mysql::MySQL& db = ...;                       // made by db::ToMySQL at start-up
//   Row row = db.RO().QueryRowContext(ctx, "SELECT name FROM apps WHERE id = ?", {appId});
//   std::string name;
//   if (Error e = row.Scan(name); mysql::IsNotFound(e)) { ... }
//
//   auto tx = db.RW().Begin(ctx);                 // spans "Begin", then "Tx.ExecContext", ...
//   (*tx)->ExecContext(ctx, "UPDATE apps SET name = ? WHERE id = ?", {name, appId});
//   Error err = (*tx)->Commit();
//
// Every statement operation opens a span named after it ("ExecContext", "QueryContext",
// "Tx.ExecContext", ...) with the attributes "mode" ("rw", "ro", "rw_tx", "ro_tx") and
// "query" (the statement text as given), and records its latency and count in the metric
// families of pkg/mysql/metrics. Errors come back unchanged.
//
// Replicas are immutable and thread-safe; a transaction is confined to the one thread that
// began it.
#pragma once

#include <array>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/mysql/rows.h"
#include "pkg/mysql/value.h"

namespace velto::mysql {

// The arguments of a statement, bound to its "?" in order. A view: the values must outlive
// the call (a braced list lives until the end of the calling statement).
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Value> list) : s_(list.begin(), list.size()) {}  // NOLINT
  Args(std::span<const Value> s) : s_(s) {}                                   // NOLINT
  Args(const std::vector<Value>& v) : s_(v) {}                                // NOLINT
  template <size_t N>
  Args(const std::array<Value, N>& a) : s_(a) {}  // NOLINT
  std::span<const Value> span() const { return s_; }
  size_t size() const { return s_.size(); }

 private:
  std::span<const Value> s_;
};

// What every generated query runs on: a replica or a transaction.
class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args) = 0;
  virtual Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) = 0;
  virtual Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args) = 0;
  // The error, including ErrNoRows(), is reported when the row is scanned.
  virtual Row QueryRowContext(const Context& ctx, std::string_view query, Args args) = 0;

  // QueryContext and QueryRowContext for a statement its caller vouches for as a plain read
  // (see `Resend`): a replica may send it once more when its connection turns out to have been
  // closed by the server before it ran. Spans and metrics are those of QueryContext and
  // QueryRowContext. The catalogue's generated reads call these; by default (a transaction)
  // nothing is sent twice.
  virtual Result<Rows> QueryReadContext(const Context& ctx, std::string_view query, Args args) {
    return QueryContext(ctx, query, args);
  }
  virtual Row QueryRowReadContext(const Context& ctx, std::string_view query, Args args) {
    return QueryRowContext(ctx, query, args);
  }
};

// A transaction as callers see it.
class DBTx : public DBTX {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

namespace internal {
struct OpMetrics;
}

// One pool with its mode ("rw" or "ro"). Thread-safe; never changed after it is built.
class Replica : public DBTX {
 public:
  Replica(std::string mode, std::shared_ptr<Pool> db, bool debugLogs = false);
  ~Replica() override;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args) override;
  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args) override;
  Row QueryRowContext(const Context& ctx, std::string_view query, Args args) override;
  Result<Rows> QueryReadContext(const Context& ctx, std::string_view query, Args args) override;
  Row QueryRowReadContext(const Context& ctx, std::string_view query, Args args) override;

  // Begins a transaction (span "Begin"); its statements are labelled mode + "_tx".
  [[nodiscard]] Result<std::unique_ptr<DBTx>> Begin(const Context& ctx);
  // Pings the pool; no span, no metric.
  [[nodiscard]] Error PingContext(const Context& ctx);
  // Closes the pool (shared with every replica over it); closing twice succeeds.
  Error Close();

  const std::string& mode() const { return mode_; }
  const std::shared_ptr<Pool>& db() const { return db_; }

 private:
  Result<Rows> Query(const Context& ctx, std::string_view query, Args args, Resend resend);
  Row QueryRow(const Context& ctx, std::string_view query, Args args, Resend resend);

  const std::string mode_;
  const std::shared_ptr<Pool> db_;
  const bool debugLogs_;
  std::unique_ptr<internal::OpMetrics> metrics_;
};

// A transaction begun on a replica. Confined to one thread.
class TracedTx : public DBTx {
 public:
  TracedTx(std::unique_ptr<Tx> tx, std::string mode, Context ctx);
  ~TracedTx() override;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args) override;
  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args) override;
  Row QueryRowContext(const Context& ctx, std::string_view query, Args args) override;
  // Spans "Tx.Commit" and "Tx.Rollback" start from the context of Begin.
  Error Commit() override;
  Error Rollback() override;

  const std::string& mode() const { return mode_; }

 private:
  std::unique_ptr<Tx> tx_;
  const std::string mode_;
  const Context ctx_;
  std::unique_ptr<internal::OpMetrics> metrics_;
};

std::unique_ptr<TracedTx> WrapTxWithContext(std::unique_ptr<Tx> tx, std::string mode, Context ctx);

// The write and read replicas, as the key-verification layer sees them.
class MySQL {
 public:
  virtual ~MySQL() = default;
  // Closes the write pool, then the read pool; the read pool's error wins.
  virtual Error Close() = 0;
  virtual Replica& RO() = 0;
  virtual Replica& RW() = 0;
};

// A replica over an open pool, debug logging off.
std::shared_ptr<Replica> NewReplicaFromDB(std::shared_ptr<Pool> db, std::string mode);
// A MySQL over a read replica and a write replica (in that order); a null read replica
// makes RO() return the write replica.
std::unique_ptr<MySQL> NewFromReplicas(std::shared_ptr<Replica> readReplica,
                                       std::shared_ptr<Replica> writeReplica);

}  // namespace velto::mysql
