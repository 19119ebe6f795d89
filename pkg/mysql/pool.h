// Our own connection pool over Connector/C: the SQL connection pool that replicas run on.
//
//   auto pool = mysql::Pool::Open(dsnText);          // parses the DSN, connects lazily
//   pool->SetMaxOpenConns(25);
//   Result<ExecResult> r = pool->Exec(ctx, "UPDATE apps SET name = ? WHERE id = ?", args);
//   Result<std::unique_ptr<Tx>> tx = pool->Begin(ctx);
//
// Limits: open connections (waiters queue for a free one, honouring their Context), idle
// connections kept, a connection's lifetime and its idle time. A connection that the server
// closed while it was idle (restart, kill, idle time-out) is noticed when it is taken from
// the idle list after resting there `kLivenessCheckAfterIdle` or more, and replaced; one that
// broke during a statement is closed, not reused. A statement that failed because its
// connection, taken without that check, was already closed is sent again only when its caller
// vouched for it as a plain read (`Resend::kPlainRead`); any other keeps its error, since it
// may have run.
// Every connection runs with a strict sql_mode (`internal::kSessionSQLMode`, set as it
// opens), so a value that does not fit its column is an error, not a silent change.
// Statements with parameters run as server-side prepared statements cached per connection.
// A background thread closes idle connections past their idle time or lifetime even when
// the pool is not used. Closing the pool closes idle connections at once and busy ones when
// they come back;
// closing it again does nothing and succeeds.
//
// Thread-safe. A `Tx` is confined to the one thread that uses it.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/mysql/dsn.h"
#include "pkg/mysql/rows.h"
#include "pkg/mysql/value.h"

namespace velto::mysql {

namespace internal {
class Conn;
}

class Pool;

// A connection taken from the pool; returns it (or closes it when broken) on destruction.
class Lease {
 public:
  Lease() = default;
  // `keep` holds the pool alive while the lease lives; it may be null when the caller
  // guarantees that (the pool's own statement calls).
  Lease(Pool* pool, std::shared_ptr<Pool> keep, std::unique_ptr<internal::Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  internal::Conn* operator->() const { return conn_.get(); }
  internal::Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now.
  void Release();

 private:
  Pool* pool_ = nullptr;
  std::shared_ptr<Pool> keep_;
  std::unique_ptr<internal::Conn> conn_;
};

// An open transaction, holding its connection until Commit or Rollback. When destroyed
// unfinished it rolls back.
class Tx {
 public:
  Tx(Lease lease, Context ctx);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<ExecResult> Exec(const Context& ctx, std::string_view query, std::span<const Value> args);
  Result<Rows> Query(const Context& ctx, std::string_view query, std::span<const Value> args);
  Error Prepare(const Context& ctx, std::string_view query);
  Error Commit();
  Error Rollback();

 private:
  Error Check(const Context& ctx);
  Error End(std::string_view statement);

  Lease lease_;
  Context ctx_;  // the context of Begin: when it ends the transaction is rolled back
  bool done_ = false;
};

// A statement prepared through the pool or a transaction. Thread-compatible.
class Stmt {
 public:
  Stmt(std::shared_ptr<Pool> pool, Tx* tx, std::string query)
      : pool_(std::move(pool)), tx_(tx), query_(std::move(query)) {}
  Result<ExecResult> Exec(const Context& ctx, std::span<const Value> args);
  Result<Rows> Query(const Context& ctx, std::span<const Value> args);
  const std::string& Text() const { return query_; }
  Error Close() { return Error(); }

 private:
  std::shared_ptr<Pool> pool_;
  Tx* tx_;
  std::string query_;
};

struct PoolStats {
  int open = 0;           // connections that exist (idle or in use)
  int idle = 0;           // connections waiting in the idle list
  int inUse = 0;          // connections leased out
  int waiting = 0;        // callers waiting for a connection
  int64_t waitCount = 0;  // callers that ever had to wait
};

// Whether the caller vouches that a statement is a plain read: it writes nothing, takes no
// lock and draws no sequence value, so running it twice is harmless. The pool never decides
// this from the text.
enum class Resend { kNever, kPlainRead };

// How long an idle connection beyond the idle limit is kept before it is closed.
inline constexpr std::chrono::seconds kSurplusIdleGrace{1};

// A connection taken back after resting at least this long is first checked for a close by
// the server (one poll). One that comes back sooner, as under any steady load, is used as it
// is: the check cost a system call before every statement, and a server that closes
// connections (restart, idle time-out) seldom does it within a second of their last use.
inline constexpr std::chrono::seconds kLivenessCheckAfterIdle{1};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses the DSN; connects only when a connection is first needed.
  [[nodiscard]] static Result<std::shared_ptr<Pool>> Open(std::string_view dsn);
  ~Pool();

  void SetMaxOpenConns(int n);  // <= 0: unlimited
  // Idle connections kept at rest (< 0: none). Connections returned beyond the limit stay
  // for `kSurplusIdleGrace` in case the load comes back, then close: closed at once, a pool
  // whose load swings around the limit opened a connection for one statement in twelve.
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);  // <= 0: forever
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);  // <= 0: forever

  // Takes a connection: an idle one that still works, a new one while under the open
  // limit, or else waits until one is returned or `ctx` ends.
  [[nodiscard]] Result<Lease> Acquire(const Context& ctx);

  [[nodiscard]] Error Ping(const Context& ctx);
  [[nodiscard]] Result<ExecResult> Exec(const Context& ctx, std::string_view query,
                                        std::span<const Value> args);
  // `resend` kPlainRead: sent once more, on a checked or new connection, when the connection
  // it ran on had been taken without the liveness check and turns out to be broken.
  [[nodiscard]] Result<Rows> Query(const Context& ctx, std::string_view query,
                                   std::span<const Value> args, Resend resend = Resend::kNever);
  [[nodiscard]] Result<Stmt> Prepare(const Context& ctx, std::string_view query);
  [[nodiscard]] Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  // Idempotent; the first call's result is nil.
  Error Close();
  bool Closed() const;

  PoolStats Stats() const;
  const DSN& dsn() const { return dsn_; }

 private:
  explicit Pool(DSN dsn);
  friend class Lease;
  void Return(std::unique_ptr<internal::Conn> conn);
  // Acquire, for calls that finish before they return (the caller keeps the pool alive).
  Result<Lease> AcquireBorrowed(const Context& ctx);
  // `checkLiveness` checks an idle connection for a close by the server however briefly it
  // rested.
  Result<Lease> AcquireImpl(const Context& ctx, bool keep, bool checkLiveness = false);
  bool Expired(const internal::Conn& c, std::chrono::steady_clock::time_point now) const;

  // Closes idle connections past their idle time or lifetime even when no caller comes.
  void CleanerLoop();
  void StartCleanerLocked();
  void CloseExpiredIdle();

  // A caller waiting for a connection, queued in `waiters_` until something is handed to it:
  // a connection, the right to open one, or nothing (the pool closed or its context ended).
  // Whoever takes it out of the queue fills it in under the lock and releases `ready` after
  // unlocking, so the woken caller does not at once block on the lock its waker still holds;
  // both hold a reference, so neither outlives the other's use.
  struct Waiter {
    // A POSIX semaphore: its wait sleeps at once, where std::binary_semaphore first spins
    // and yields, which costs the very processors the holders of connections need.
    class Ready {
     public:
      Ready() { sem_init(&sem_, 0, 0); }
      ~Ready() { sem_destroy(&sem_); }
      Ready(const Ready&) = delete;
      Ready& operator=(const Ready&) = delete;
      void release() { sem_post(&sem_); }
      void acquire() {
        while (sem_wait(&sem_) != 0) {
        }  // EINTR: a signal interrupted the wait
      }

     private:
      sem_t sem_;
    };
    Ready ready;
    std::unique_ptr<internal::Conn> conn;
    bool mayOpen = false;
  };
  // Waiters taken out of the queue; wakes them when destroyed. Declared before the lock
  // guard of a scope, it runs after the guard has unlocked.
  class Wakeups {
   public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
      for (auto& w : served_) w->ready.release();
    }
    void Add(std::shared_ptr<Waiter> w) { served_.push_back(std::move(w)); }

   private:
    std::vector<std::shared_ptr<Waiter>> served_;
  };
  // Gives the free places under the open limit to the longest waiters.
  void GrantOpenSlotsLocked(Wakeups& wake);
  // Gives up a place counted in `open_` whose connection is gone.
  void ReleaseSlot();

  const DSN dsn_;
  mutable std::mutex mu_;
  std::condition_variable cleanerCv_;
  std::thread cleaner_;  // started with the first limit on time; guarded by mu_
  struct Idle {
    std::unique_ptr<internal::Conn> conn;
    // The thread that returned it: that thread takes it again when it asks, and finds the
    // connection's buffers still in its processor's cache.
    std::thread::id lastUser;
  };
  std::deque<Idle> idle_;  // guarded by mu_; most recent at back
  // Served first come, first served: a returned connection goes straight to the longest
  // waiter, so a caller that returns and asks again cannot overtake the ones already waiting.
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  int open_ = 0;                                 // guarded by mu_
  int64_t waitCount_ = 0;                        // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  int maxOpen_ = 0;                              // guarded by mu_
  int maxIdle_ = 2;                              // guarded by mu_
  std::chrono::nanoseconds maxLifetime_{0};      // guarded by mu_
  std::chrono::nanoseconds maxIdleTime_{0};      // guarded by mu_
};

}  // namespace velto::mysql
