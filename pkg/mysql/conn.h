// One client connection over Connector/C, with its cache of server-side prepared statements.
// Internal to the connection layer: the pool hands connections out, callers never hold one.
//
// Every call watches its Context: a call that starts after the context ended returns the
// context's error at once; a context that ends during a call shuts the socket down, so the
// blocked read returns, the call reports the context's error and the connection is marked
// broken (never reused).
//
// Confined to one thread at a time (the pool leases it to one user).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/mysql/dsn.h"
#include "pkg/mysql/rows.h"
#include "pkg/mysql/value.h"

typedef struct st_mysql MYSQL;

namespace velto::mysql::internal {

// Prepared statements kept per connection; the least recently used is closed beyond this.
inline constexpr size_t kMaxCachedStatements = 256;
// Connect time-out when neither the DSN nor the caller's context gives one.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};
// First size of the buffer of a text column; longer values are fetched again in full.
inline constexpr size_t kInitialColumnBuffer = 256;
// The sql_mode of every connection, whatever the server's global mode: a value that does
// not fit its column (an unknown enum value, an over-long text, a number out of range, a zero
// date, a division by zero) fails the statement instead of being stored changed with a
// warning nobody reads.
inline constexpr std::string_view kSessionSQLMode =
    "STRICT_ALL_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
    "NO_ENGINE_SUBSTITUTION";

struct CachedStmt;

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const DSN& dsn);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Ping(const Context& ctx);
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, std::span<const Value> args);
  Result<Rows> Query(const Context& ctx, std::string_view query, std::span<const Value> args);
  // Prepares `query` on the server (or finds it in the cache).
  Error Prepare(const Context& ctx, std::string_view query);
  // Runs a statement without parameters through the text protocol (BEGIN, COMMIT, ...).
  Error Simple(const Context& ctx, std::string_view query);

  // The connection failed in a way that leaves it unusable.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // True when the server closed the socket (or sent something unasked) while idle.
  bool LooksDead() const;

  std::chrono::steady_clock::time_point createdAt;
  std::chrono::steady_clock::time_point returnedAt;
  // Taken from the pool without the check for a close by the server (it rested briefly).
  bool livenessUnchecked = false;

 private:
  // What Execute does with a statement the server cannot prepare and that takes no arguments.
  enum class Unpreparable { kFail, kNull };

  explicit Conn(MYSQL* my);
  Result<CachedStmt*> Stmt(std::string_view query);
  // Prepares `query` (or finds it in the cache), binds `args` and executes the statement; its
  // result, if any, then waits to be read. With Unpreparable::kNull, a statement the server
  // cannot prepare and that takes no arguments comes back null, for the caller to send as text.
  Result<CachedStmt*> Execute(std::string_view query, std::span<const Value> args,
                              Unpreparable unpreparable);
  // Runs `call` (returning Error or Result<T>) unless the connection is broken or the context
  // ended, watching the context meanwhile; its error goes through Finish.
  template <class Call>
  auto Guarded(const Context& ctx, Call&& call) -> decltype(call());
  Error ServerError();
  Error StmtError(CachedStmt* st);
  // Classifies an error of the last call, marks the connection broken when it must be.
  Error Finish(Error err, const Context& ctx, bool interrupted);

  MYSQL* my_;
  bool broken_ = false;
  bool parseTime_ = false;
  std::atomic<bool> interrupted_{false};
  // Statement texts run to a kilobyte and are looked up on every call: the hash reads the
  // length and both ends only (the catalogue's texts differ in their first line, expanded
  // lists in their length); equal hashes are told apart by the full comparison.
  struct Hash {
    using is_transparent = void;
    static constexpr size_t kEdge = 64;
    size_t operator()(std::string_view s) const {
      std::hash<std::string_view> h;
      if (s.size() <= 2 * kEdge) return h(s);
      return h(s.substr(0, kEdge)) ^ (h(s.substr(s.size() - kEdge)) * 31) ^ s.size();
    }
  };
  std::unordered_map<std::string, std::unique_ptr<CachedStmt>, Hash, std::equal_to<>> stmts_;
  uint64_t useCounter_ = 0;

  friend class Watch;
};

}  // namespace velto::mysql::internal
