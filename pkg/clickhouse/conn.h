// The driver connection: ClickHouse's HTTP interface over libcurl, as a pool.
//
//   auto conn = Conn::Open(*ParseDSN(url), ConnSettings{});
//   auto rows = (*conn)->Query(ctx, "SELECT count() FROM t WHERE ws = {ws:String}",
//                              {Named("ws", "ws_1")});
//   for (size_t i = 0; i < rows->size(); ++i) { auto row = rows->Scan(i); ... }
//   if (rows->Err()) ...  // a failure the server reported after sending rows
//
// Every request is a POST of the statement to one of the DSN's addresses, in rotation
// (a dial that fails moves on to the next address). Credentials travel in the
// X-ClickHouse-User and X-ClickHouse-Key headers, never in the URL; the database, the
// server settings and the typed query parameters (param_<name>) travel in the URL. Results
// are read as TabSeparatedWithNamesAndTypes. A server exception, whether it fills an error
// answer or ends a 200 answer after some rows, becomes an `Exception` error with its code.
//
// Every request has a deadline: the context's, capped at kMaxRequestDuration; cancelling
// the context aborts the request. At most `maxOpenConns` requests run at once (each holds
// one connection); callers beyond that wait for a free one or for their context.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/result.h"
#include "pkg/clickhouse/dsn.h"
#include "pkg/clickhouse/value.h"

namespace velto::clickhouse {

using namespace std::chrono_literals;

// Upper bound of any one request whose context has no earlier deadline.
inline constexpr Duration kMaxRequestDuration = 5min;
// Upper bound of a response body held in memory.
inline constexpr size_t kMaxResponseBytes = size_t{256} << 20;

// One argument of a statement: positional (binds the next "?" as a literal) or named
// (a typed query parameter of the server, {name:Type}, sent as param_<name>).
struct Arg {
  Arg(Value v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires(std::is_constructible_v<Value, T> && !std::is_same_v<std::decay_t<T>, Value> &&
           !std::is_same_v<std::decay_t<T>, Arg>) Arg(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  Arg(std::string n, Value v) : name(std::move(n)), value(std::move(v)) {}
  std::string name;  // empty: positional
  Value value;
};
using Args = std::vector<Arg>;
inline Arg Named(std::string name, Value value) { return Arg(std::move(name), std::move(value)); }

// The rows of one result, read in full. Scan reads one row's values by the column types.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<Type> types,
       std::vector<std::vector<std::string>> rows, Error err)
      : columns_(std::move(columns)),
        types_(std::move(types)),
        rows_(std::move(rows)),
        err_(std::move(err)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<Type>& Types() const { return types_; }
  size_t size() const { return rows_.size(); }
  // The values of row i, or the error of a field that does not read as its type.
  Result<std::vector<Value>> Scan(size_t i) const;
  // A failure after the rows above (a server exception mid-stream, a malformed row);
  // nil when the result was complete.
  Error Err() const { return err_; }

 private:
  std::vector<std::string> columns_;
  std::vector<Type> types_;
  std::vector<std::vector<std::string>> rows_;  // escaped fields
  Error err_;
};

// Parses a whole TabSeparatedWithNamesAndTypes body. Exposed for tests.
Result<Rows> ParseRows(std::string_view body);

// Settings that override the DSN's.
struct ConnSettings {
  int maxOpenConns = 50;
  Duration connMaxLifetime = 1h;
  Duration dialTimeout = 5s;
  bool roundRobin = true;
  // Receives the transport's debug lines (connection events only, never headers or
  // bodies, which carry credentials and data). Null: no debug output.
  std::function<void(std::string_view)> debug;
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(DSNOptions dsn, ConnSettings settings);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a statement that returns rows.
  Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args = {});
  // Runs a statement and discards any rows.
  Error Exec(const Context& ctx, std::string_view query, const Args& args = {});
  // Runs "SELECT 1" with the credentials, so a refused login fails the ping.
  Error Ping(const Context& ctx);
  // Closes idle connections and refuses later requests.
  Error Close();

  // The statement text after positional binding, and the server parameters. For tests.
  struct Prepared {
    std::string query;
    std::vector<std::pair<std::string, std::string>> params;
  };
  static Result<Prepared> Prepare(std::string_view query, const Args& args);

 private:
  struct Handle;
  struct Response {
    long status = 0;
    std::string body;
    std::optional<int32_t> exceptionCode;
  };
  Conn(DSNOptions dsn, ConnSettings settings);
  Result<Response> Send(const Context& ctx, const Prepared& prepared, bool wantRows);
  Result<Handle*> Acquire(const Context& ctx);
  void Release(Handle* handle);
  std::string URLFor(const std::string& address, const Prepared& prepared, bool wantRows) const;

  DSNOptions dsn_;
  ConnSettings settings_;
  std::atomic<uint64_t> nextAddress_{0};
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Handle*> idle_;  // guarded by mu_
  int open_ = 0;               // handles in existence; guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

}  // namespace velto::clickhouse
