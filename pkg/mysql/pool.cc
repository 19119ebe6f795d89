#include "pkg/mysql/pool.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/mysql/conn.h"

namespace velto::mysql {

using internal::Conn;
using SteadyClock = std::chrono::steady_clock;

// ---- Lease --------------------------------------------------------------------------------

Lease::Lease(Pool* pool, std::shared_ptr<Pool> keep, std::unique_ptr<Conn> conn)
    : pool_(pool), keep_(std::move(keep)), conn_(std::move(conn)) {}
Lease::Lease(Lease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      keep_(std::move(o.keep_)),
      conn_(std::move(o.conn_)) {}
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    keep_ = std::move(o.keep_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Lease::~Lease() { Release(); }
void Lease::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
  keep_.reset();
}

// ---- Pool ---------------------------------------------------------------------------------

Pool::Pool(DSN dsn) : dsn_(std::move(dsn)) {}
Pool::~Pool() { Close().Ignore(); }

namespace {

// How often the cleaner looks at the idle list, at most and at least.
constexpr std::chrono::seconds kMaxCleanerPeriod{1};
constexpr std::chrono::milliseconds kMinCleanerPeriod{10};
}  // namespace

void Pool::StartCleanerLocked() {
  if (cleaner_.joinable() || closed_) return;
  cleaner_ = std::thread([this] { CleanerLoop(); });
}

void Pool::CleanerLoop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    std::chrono::nanoseconds period = kMaxCleanerPeriod;
    for (auto limit : {maxIdleTime_, maxLifetime_}) {
      if (limit > std::chrono::nanoseconds::zero() && limit / 2 < period) period = limit / 2;
    }
    if (period < kMinCleanerPeriod) period = kMinCleanerPeriod;
    cleanerCv_.wait_for(lk, period);
    if (closed_) break;
    lk.unlock();
    CloseExpiredIdle();
    lk.lock();
  }
}

void Pool::CloseExpiredIdle() {
  std::vector<std::unique_ptr<Conn>> drop;
  Wakeups wake;
  std::lock_guard lk(mu_);
  auto now = SteadyClock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (Expired(*it->conn, now)) {
      drop.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  // The surplus over the idle limit, oldest first, once its grace is over.
  while (static_cast<int>(idle_.size()) > maxIdle_ &&
         now - idle_.front().conn->returnedAt >= kSurplusIdleGrace) {
    drop.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
    --open_;
  }
  GrantOpenSlotsLocked(wake);
  // Closed and woken after the lock is released (declared before the guard).
}

void Pool::GrantOpenSlotsLocked(Wakeups& wake) {
  while (!waiters_.empty() && !closed_ && (maxOpen_ <= 0 || open_ < maxOpen_)) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    ++open_;
    w->mayOpen = true;
    wake.Add(std::move(w));
  }
}

void Pool::ReleaseSlot() {
  Wakeups wake;
  std::lock_guard lk(mu_);
  --open_;
  GrantOpenSlotsLocked(wake);
}

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view dsnText) {
  auto dsn = ParseDSN(dsnText);
  if (!dsn.ok()) return dsn.error();
  return std::shared_ptr<Pool>(new Pool(std::move(*dsn)));
}

void Pool::SetMaxOpenConns(int n) {
  Wakeups wake;
  std::lock_guard lk(mu_);
  maxOpen_ = n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  GrantOpenSlotsLocked(wake);
}
void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  Wakeups wake;
  std::lock_guard lk(mu_);
  maxIdle_ = n < 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    drop.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
    --open_;
  }
  GrantOpenSlotsLocked(wake);
}
void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  maxLifetime_ = d;
  if (d > std::chrono::nanoseconds::zero()) StartCleanerLocked();
  cleanerCv_.notify_all();
}
void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  maxIdleTime_ = d;
  if (d > std::chrono::nanoseconds::zero()) StartCleanerLocked();
  cleanerCv_.notify_all();
}

bool Pool::Expired(const Conn& c, SteadyClock::time_point now) const {
  if (maxLifetime_ > std::chrono::nanoseconds::zero() && now - c.createdAt >= maxLifetime_) {
    return true;
  }
  if (maxIdleTime_ > std::chrono::nanoseconds::zero() && now - c.returnedAt >= maxIdleTime_) {
    return true;
  }
  return false;
}

Result<Lease> Pool::Acquire(const Context& ctx) { return AcquireImpl(ctx, true); }
Result<Lease> Pool::AcquireBorrowed(const Context& ctx) { return AcquireImpl(ctx, false); }

Result<Lease> Pool::AcquireImpl(const Context& ctx, bool keep, bool checkLiveness) {
  if (Error e = ctx.Err()) return e;
  std::vector<std::unique_ptr<Conn>> drop;  // closed outside the lock (closing may block)
  std::unique_ptr<Conn> conn;
  bool mayOpen = false;
  std::shared_ptr<Waiter> waiter;
  auto now = SteadyClock::now();
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrPoolClosed();
    // This thread's own connection first, else the most recently returned one.
    auto self = std::this_thread::get_id();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->lastUser != self) continue;
      if (Expired(*it->conn, now)) break;  // left for the loop below to drop
      conn = std::move(it->conn);
      idle_.erase(std::next(it).base());
      break;
    }
    while (!idle_.empty() && !conn) {
      std::unique_ptr<Conn> c = std::move(idle_.back().conn);
      idle_.pop_back();
      if (Expired(*c, now)) {
        --open_;
        drop.push_back(std::move(c));
      } else {
        conn = std::move(c);
      }
    }
    if (!conn && (maxOpen_ <= 0 || open_ < maxOpen_)) {
      ++open_;
      mayOpen = true;
    }
    if (!conn && !mayOpen) waiter = std::make_shared<Waiter>();
    if (waiter) {
      waiters_.push_back(waiter);
      ++waitCount_;
    }
  }
  if (waiter) {
    drop.clear();
    AfterFuncHandle wake;
    if (ctx.cancel_state() != nullptr) {
      wake = ctx.AfterFunc([this, waiter] {
        Wakeups woken;
        std::lock_guard g(mu_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it == waiters_.end()) return;  // already served
        waiters_.erase(it);
        woken.Add(waiter);
      });
    }
    waiter->ready.acquire();
    wake.Stop();
    // Filled in under the lock before the release that woke us.
    conn = std::move(waiter->conn);
    mayOpen = waiter->mayOpen;
    if (!conn && !mayOpen) {
      if (Error e = ctx.Err()) return e;
      return ErrPoolClosed();
    }
    if (Error e = ctx.Err()) {
      // Served just as the context ended: what was handed over goes to the next caller.
      if (conn) {
        Return(std::move(conn));
      } else {
        ReleaseSlot();
      }
      return e;
    }
  }
  drop.clear();
  auto lease = [&](std::unique_ptr<Conn> c) {
    return Lease(this, keep ? shared_from_this() : nullptr, std::move(c));
  };
  // Checked without the lock: a connection the server closed while it rested is replaced by a
  // new one in the same place. One handed over by its last user (to a waiter) or idle for
  // less than kLivenessCheckAfterIdle is not checked.
  if (conn && !checkLiveness && (waiter || now - conn->returnedAt < kLivenessCheckAfterIdle)) {
    conn->livenessUnchecked = true;
    return lease(std::move(conn));
  }
  if (conn && !conn->LooksDead()) {
    conn->livenessUnchecked = false;
    return lease(std::move(conn));
  }
  conn.reset();
  auto fresh = Conn::Open(ctx, dsn_);
  if (!fresh.ok()) {
    ReleaseSlot();
    return fresh.error();
  }
  return lease(std::move(*fresh));
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> drop;  // closed after the lock is released (declared before it)
  Wakeups wake;
  std::lock_guard lk(mu_);
  auto now = SteadyClock::now();
  if (closed_ || conn->Broken() || Expired(*conn, now)) {
    --open_;
    drop = std::move(conn);
    GrantOpenSlotsLocked(wake);
    return;
  }
  if (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->conn = std::move(conn);
    wake.Add(std::move(w));
    return;
  }
  conn->returnedAt = now;
  idle_.push_back(Idle{std::move(conn), std::this_thread::get_id()});
  if (static_cast<int>(idle_.size()) > maxIdle_) StartCleanerLocked();  // closes the surplus
}

Error Pool::Close() {
  std::deque<Idle> drop;
  std::thread cleaner;
  Wakeups wake;  // woken with nothing: they report the pool closed
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    cleaner = std::move(cleaner_);
    for (auto& w : waiters_) wake.Add(std::move(w));
    waiters_.clear();
  }
  cleanerCv_.notify_all();
  if (cleaner.joinable()) {
    if (cleaner.get_id() == std::this_thread::get_id()) {
      cleaner.detach();  // closed from the cleaner itself: it sees closed_ and ends
    } else {
      cleaner.join();
    }
  }
  return Error();
}

bool Pool::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.inUse = open_ - s.idle;
  s.waiting = static_cast<int>(waiters_.size());
  s.waitCount = waitCount_;
  return s;
}

Error Pool::Ping(const Context& ctx) {
  auto lease = AcquireBorrowed(ctx);
  if (!lease.ok()) return lease.error();
  return (*lease)->Ping(ctx);
}

Result<ExecResult> Pool::Exec(const Context& ctx, std::string_view query,
                              std::span<const Value> args) {
  auto lease = AcquireBorrowed(ctx);
  if (!lease.ok()) return lease.error();
  return (*lease)->Exec(ctx, query, args);
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view query, std::span<const Value> args,
                         Resend resend) {
  auto lease = AcquireBorrowed(ctx);
  if (!lease.ok()) return lease.error();
  auto rows = (*lease)->Query(ctx, query, args);
  if (rows.ok() || resend != Resend::kPlainRead || !(*lease)->livenessUnchecked ||
      !(*lease)->Broken() || ctx.Err()) {
    return rows;
  }
  // The connection was taken without the liveness check and is broken: most likely the
  // server closed it while it rested. A read its caller vouched for is sent again, once, on a
  // connection that passes the check (or a new one); anything else may have run (a killed
  // statement may have done its work) and keeps its error.
  (*lease).Release();
  auto checked = AcquireImpl(ctx, false, true);
  if (!checked.ok()) return checked.error();
  return (*checked)->Query(ctx, query, args);
}

Result<Stmt> Pool::Prepare(const Context& ctx, std::string_view query) {
  auto lease = AcquireBorrowed(ctx);
  if (!lease.ok()) return lease.error();
  if (Error e = (*lease)->Prepare(ctx, query)) return e;
  return Stmt(shared_from_this(), nullptr, std::string(query));
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  if (Error e = (*lease)->Simple(ctx, "START TRANSACTION")) return e;
  return std::make_unique<Tx>(std::move(*lease), ctx);
}

// ---- Tx -----------------------------------------------------------------------------------

namespace {
// A transaction ends within this time even when its own context has ended.
constexpr std::chrono::seconds kEndTimeout{5};
}  // namespace

Tx::Tx(Lease lease, Context ctx) : lease_(std::move(lease)), ctx_(std::move(ctx)) {}

Tx::~Tx() {
  if (!done_) Rollback().Ignore();
}

Error Tx::Check(const Context& ctx) {
  if (done_) return ErrTxDone();
  if (Error e = ctx_.Err()) {
    // The context of Begin ended: the transaction is over, as if rolled back.
    Rollback().Ignore();
    return e;
  }
  return ctx.Err();
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view query,
                            std::span<const Value> args) {
  if (Error e = Check(ctx)) return e;
  return lease_->Exec(ctx, query, args);
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view query, std::span<const Value> args) {
  if (Error e = Check(ctx)) return e;
  return lease_->Query(ctx, query, args);
}

Error Tx::Prepare(const Context& ctx, std::string_view query) {
  if (Error e = Check(ctx)) return e;
  return lease_->Prepare(ctx, query);
}

Error Tx::End(std::string_view statement) {
  if (done_) return ErrTxDone();
  done_ = true;
  auto [ctx, cancel] = WithTimeout(WithoutCancel(ctx_), kEndTimeout);
  Error err = lease_->Simple(ctx, statement);
  cancel();
  if (err && lease_->Broken() && !errors::As<MySQLError>(err)) err = ErrBadConn();
  lease_.Release();
  return err;
}

Error Tx::Commit() {
  if (done_) return ErrTxDone();
  if (Error e = ctx_.Err()) {
    End("ROLLBACK").Ignore();
    return e;
  }
  return End("COMMIT");
}

Error Tx::Rollback() { return End("ROLLBACK"); }

// ---- Stmt ---------------------------------------------------------------------------------

Result<ExecResult> Stmt::Exec(const Context& ctx, std::span<const Value> args) {
  if (tx_) return tx_->Exec(ctx, query_, args);
  return pool_->Exec(ctx, query_, args);
}

Result<Rows> Stmt::Query(const Context& ctx, std::span<const Value> args) {
  if (tx_) return tx_->Query(ctx, query_, args);
  return pool_->Query(ctx, query_, args);
}

}  // namespace velto::mysql
