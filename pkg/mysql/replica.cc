/*
 * Puts tracing, metrics and optional debug logging around a connection pool and the transactions
 * it starts. A call on a replica opens a span, runs the pool operation under that span's context,
 * records the elapsed time by outcome, ends the span and hands the result back. Begin wraps the
 * pool's transaction so that its statements, commit and rollback are measured the same way under a
 * separate mode label. At the top, a small database object pairs a write replica with an optional
 * read replica and picks one for the caller.
 */
#include <chrono>
#include <mutex>

#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/mysql/metrics/metrics.h"
#include "pkg/mysql/mysql.h"
#include "pkg/otel/tracing/tracing.h"

namespace velto::mysql {
namespace internal {

// The values index kOpLabels and the metric slots, so they must stay contiguous from zero with
// kOpCount last.
enum Op { kExec, kPrepare, kQuery, kQueryRow, kBegin, kCommit, kRollback, kOpCount };

// Same order as Op: moving one without the other would record under the wrong label.
constexpr std::array<std::string_view, kOpCount> kOpLabels{
    "exec", "prepare", "query", "query_row", "begin", "commit", "rollback"};

// The metric children of one replica or transaction mode, resolved once each: the label
// lookup is the costly part of recording.
struct OpMetrics {
  explicit OpMetrics(std::string mode) : mode(std::move(mode)) {}
  // Can be called from several threads at once: a slot is written only inside its call_once, and
  // later callers see the finished handle.
  void Record(Op op, bool ok, std::chrono::steady_clock::duration elapsed) {
    // Two slots per operation, success first: a failed kQuery (2) lands in 2 * 2 + 1 = 5, a
    // successful one in 4.
    size_t i = static_cast<size_t>(op) * 2 + (ok ? 0 : 1);
    std::call_once(once[i], [&] {
      handles[i] = metrics::Resolve(mode, kOpLabels[op], ok ? "success" : "error");
    });
    // Durations are observed in fractional seconds: 250 ms becomes 0.25.
    handles[i].Observe(std::chrono::duration<double>(elapsed).count());
  }
  const std::string mode;
  std::array<std::once_flag, kOpCount * 2> once;
  std::array<metrics::Handles, kOpCount * 2> handles;
};

}  // namespace internal

namespace {

using internal::Op;
using SteadyClock = std::chrono::steady_clock;

// Built once and shared, so a call does not allocate a list just to say that an empty result is
// not a span error.
const std::vector<Error>& NoRowsIgnored() {
  static const std::vector<Error> v{ErrNoRows()};
  return v;
}

// The caller must pass the returned context down, so that work below nests under this span, and
// must end the span itself. Only the statement text is attached; argument values are not passed
// in.
tracing::StartResult StartSpan(const Context& ctx, std::string_view name, const std::string& mode,
                               std::string_view query, bool withQuery) {
  auto started = tracing::Start(ctx, name);
  // Attributes are set only on a span that is being recorded, which spares the work for the
  // others.
  if (started.span.IsRecording()) {
    started.span.SetAttribute("mode", mode);
    if (withQuery) started.span.SetAttribute("query", query);
  }
  return started;
}

}  // namespace

// ---- Replica ------------------------------------------------------------------------------

Replica::Replica(std::string mode, std::shared_ptr<Pool> db, bool debugLogs)
    : mode_(std::move(mode)),
      db_(std::move(db)),
      debugLogs_(debugLogs),
      metrics_(std::make_unique<internal::OpMetrics>(mode_)) {}
// Defined here because destroying metrics_ needs the complete OpMetrics, which only this source
// file defines.
Replica::~Replica() = default;

Result<ExecResult> Replica::ExecContext(const Context& ctx, std::string_view query, Args args) {
  auto [spanCtx, span] = StartSpan(ctx, "ExecContext", mode_, query, true);
  if (debugLogs_) logger::Debug("ExecContext", "query", query);
  auto start = SteadyClock::now();
  Result<ExecResult> r = db_->Exec(spanCtx, query, args.span());
  metrics_->Record(internal::kExec, r.ok(), SteadyClock::now() - start);
  // Runs on success as well, with whatever error the result then holds; ErrNoRows does not mark
  // the span.
  tracing::RecordErrorUnless(span, r.error(), NoRowsIgnored());
  span.End();
  return r;
}

Result<Stmt> Replica::PrepareContext(const Context& ctx, std::string_view query) {
  auto [spanCtx, span] = StartSpan(ctx, "PrepareContext", mode_, query, true);
  if (debugLogs_) logger::Debug("PrepareContext", "query", query);
  auto start = SteadyClock::now();
  Result<Stmt> r = db_->Prepare(spanCtx, query);
  metrics_->Record(internal::kPrepare, r.ok(), SteadyClock::now() - start);
  tracing::RecordErrorUnless(span, r.error(), NoRowsIgnored());
  span.End();
  return r;
}

// Even a SELECT may have an effect, such as drawing from a sequence, so without the caller's word
// it is not sent twice.
Result<Rows> Replica::QueryContext(const Context& ctx, std::string_view query, Args args) {
  return Query(ctx, query, args, Resend::kNever);
}

// The caller vouches that the statement is a plain read, which lets the pool send it again when a
// briefly idle connection turns out to be closed.
Result<Rows> Replica::QueryReadContext(const Context& ctx, std::string_view query, Args args) {
  return Query(ctx, query, args, Resend::kPlainRead);
}

Row Replica::QueryRowContext(const Context& ctx, std::string_view query, Args args) {
  return QueryRow(ctx, query, args, Resend::kNever);
}

Row Replica::QueryRowReadContext(const Context& ctx, std::string_view query, Args args) {
  return QueryRow(ctx, query, args, Resend::kPlainRead);
}

// Both public variants share this span name and metric, so they cannot be told apart there. The
// time covers the whole pool call, including any wait for a connection and a resend.
Result<Rows> Replica::Query(const Context& ctx, std::string_view query, Args args, Resend resend) {
  auto [spanCtx, span] = StartSpan(ctx, "QueryContext", mode_, query, true);
  if (debugLogs_) logger::Debug("QueryContext", "query", query);
  auto start = SteadyClock::now();
  Result<Rows> r = db_->Query(spanCtx, query, args.span(), resend);
  metrics_->Record(internal::kQuery, r.ok(), SteadyClock::now() - start);
  tracing::RecordErrorUnless(span, r.error(), NoRowsIgnored());
  span.End();
  return r;
}

Row Replica::QueryRow(const Context& ctx, std::string_view query, Args args, Resend resend) {
  auto [spanCtx, span] = StartSpan(ctx, "QueryRowContext", mode_, query, true);
  if (debugLogs_) logger::Debug("QueryRowContext", "query", query);
  auto start = SteadyClock::now();
  Result<Rows> r = db_->Query(spanCtx, query, args.span(), resend);
  // The outcome travels inside the row: counted as a success, the span left unmarked.
  metrics_->Record(internal::kQueryRow, true, SteadyClock::now() - start);
  span.End();
  return Row(std::move(r));
}

// The span and the timing cover only the start of the transaction, not its life.
Result<std::unique_ptr<DBTx>> Replica::Begin(const Context& ctx) {
  auto [spanCtx, span] = StartSpan(ctx, "Begin", mode_, {}, false);
  auto start = SteadyClock::now();
  Result<std::unique_ptr<Tx>> tx = db_->Begin(spanCtx);
  metrics_->Record(internal::kBegin, tx.ok(), SteadyClock::now() - start);
  tracing::RecordErrorUnless(span, tx.error(), NoRowsIgnored());
  span.End();
  if (!tx.ok()) return tx.error();
  // Mode "rw" yields "rw_tx", keeping transaction metrics apart from the replica's own. The
  // wrapper keeps spanCtx for the commit and rollback spans.
  return std::unique_ptr<DBTx>(WrapTxWithContext(std::move(*tx), mode_ + "_tx", spanCtx));
}

// Goes straight to the pool, with no span or metric.
Error Replica::PingContext(const Context& ctx) { return db_->Ping(ctx); }

Error Replica::Close() { return db_->Close(); }

// ---- TracedTx -----------------------------------------------------------------------------

TracedTx::TracedTx(std::unique_ptr<Tx> tx, std::string mode, Context ctx)
    : tx_(std::move(tx)),
      mode_(std::move(mode)),
      ctx_(std::move(ctx)),
      metrics_(std::make_unique<internal::OpMetrics>(mode_)) {}
TracedTx::~TracedTx() = default;

std::unique_ptr<TracedTx> WrapTxWithContext(std::unique_ptr<Tx> tx, std::string mode, Context ctx) {
  return std::make_unique<TracedTx>(std::move(tx), std::move(mode), std::move(ctx));
}

// Unlike the replica's methods, those of the transaction leave the span unmarked on failure; the
// error shows in the metric and the return value.
Result<ExecResult> TracedTx::ExecContext(const Context& ctx, std::string_view query, Args args) {
  auto [spanCtx, span] = StartSpan(ctx, "Tx.ExecContext", mode_, query, true);
  auto start = SteadyClock::now();
  Result<ExecResult> r = tx_->Exec(spanCtx, query, args.span());
  metrics_->Record(internal::kExec, r.ok(), SteadyClock::now() - start);
  span.End();
  return r;
}

Result<Stmt> TracedTx::PrepareContext(const Context& ctx, std::string_view query) {
  auto [spanCtx, span] = StartSpan(ctx, "Tx.PrepareContext", mode_, query, true);
  auto start = SteadyClock::now();
  Error err = tx_->Prepare(spanCtx, query);
  metrics_->Record(internal::kPrepare, !err, SteadyClock::now() - start);
  span.End();
  if (err) return err;
  // Prepare yields only an error, so the statement is built from the query text and a pointer to
  // the transaction. tx_ keeps ownership: the statement must not be used after this object is
  // gone.
  return Stmt(nullptr, tx_.get(), std::string(query));
}

Result<Rows> TracedTx::QueryContext(const Context& ctx, std::string_view query, Args args) {
  auto [spanCtx, span] = StartSpan(ctx, "Tx.QueryContext", mode_, query, true);
  auto start = SteadyClock::now();
  Result<Rows> r = tx_->Query(spanCtx, query, args.span());
  metrics_->Record(internal::kQuery, r.ok(), SteadyClock::now() - start);
  span.End();
  return r;
}

Row TracedTx::QueryRowContext(const Context& ctx, std::string_view query, Args args) {
  auto [spanCtx, span] = StartSpan(ctx, "Tx.QueryRowContext", mode_, query, true);
  auto start = SteadyClock::now();
  Result<Rows> r = tx_->Query(spanCtx, query, args.span());
  // Success whatever the result, as in Replica::QueryRow: the caller meets a failure through the
  // Row.
  metrics_->Record(internal::kQueryRow, true, SteadyClock::now() - start);
  span.End();
  return Row(std::move(r));
}

// Takes no context, so its span starts from the one stored when the transaction was wrapped.
Error TracedTx::Commit() {
  auto [spanCtx, span] = StartSpan(ctx_, "Tx.Commit", mode_, {}, false);
  auto start = SteadyClock::now();
  Error err = tx_->Commit();
  metrics_->Record(internal::kCommit, !err, SteadyClock::now() - start);
  span.End();
  return err;
}

Error TracedTx::Rollback() {
  auto [spanCtx, span] = StartSpan(ctx_, "Tx.Rollback", mode_, {}, false);
  auto start = SteadyClock::now();
  Error err = tx_->Rollback();
  metrics_->Record(internal::kRollback, !err, SteadyClock::now() - start);
  span.End();
  return err;
}

// ---- MySQL --------------------------------------------------------------------------------

namespace {

class Database : public MySQL {
 public:
  // Read comes first here although the write member is declared first. Both have the same type, so
  // swapped arguments would compile and send writes to the read replica.
  Database(std::shared_ptr<Replica> read, std::shared_ptr<Replica> write)
      : writeReplica_(std::move(write)), readReplica_(std::move(read)) {}
  // Both replicas are closed even if the first close fails. When both fail, the read replica's
  // error is the one returned.
  Error Close() override {
    Error writeErr = writeReplica_->Close();
    Error readErr;
    if (readReplica_) readErr = readReplica_->Close();
    if (readErr) return fault::Wrap(readErr);
    if (writeErr) return fault::Wrap(writeErr);
    return Error();
  }
  // Without a read replica, reads go to the write one, which must therefore not be null.
  Replica& RO() override { return readReplica_ ? *readReplica_ : *writeReplica_; }
  Replica& RW() override { return *writeReplica_; }

 private:
  std::shared_ptr<Replica> writeReplica_;
  std::shared_ptr<Replica> readReplica_;
};

}  // namespace

// Replicas made this way do not log their statements at debug level.
std::shared_ptr<Replica> NewReplicaFromDB(std::shared_ptr<Pool> db, std::string mode) {
  return std::make_shared<Replica>(std::move(mode), std::move(db), false);
}

std::unique_ptr<MySQL> NewFromReplicas(std::shared_ptr<Replica> readReplica,
                                       std::shared_ptr<Replica> writeReplica) {
  return std::make_unique<Database>(std::move(readReplica), std::move(writeReplica));
}

}  // namespace velto::mysql
