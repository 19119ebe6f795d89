// What can go wrong talking to the database, and how callers tell the kinds apart.
//
//   Result<Key> key = mysql::WithRetryContext<Key>(ctx, [&] { return Load(ctx); });
//   if (mysql::IsNotFound(key.error())) { ... }      // a missing row: an answer
//   if (mysql::IsTransientError(err)) { ... }        // worth running again
//
// `MySQLError` is the node of a server error (and of Connector/C's own client errors,
// numbers 2000-2999): its number, SQL state and message. `ErrNoRows` is the sentinel that a
// single-row read reports when the statement found no row; `ErrInvalidConn` the one a
// statement reports when its connection broke in a way the server did not describe.
//
// The predicates see through every wrapping layer (errors::Is/As), except
// `IsDuplicateKeyError`, which looks at the error value itself. All thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/retry/retry.h"

namespace velto::mysql {

// A numbered error reported by the server or by the client library.
class MySQLError : public ErrorNode {
 public:
  MySQLError(uint16_t number, std::string sqlState, std::string message)
      : Number(number), SQLState(std::move(sqlState)), Message(std::move(message)) {}
  // "Error 1213 (40001): Deadlock found when trying to get lock; ..."
  std::string Text() const override;

  const uint16_t Number;
  const std::string SQLState;
  const std::string Message;
};

// Makes a MySQLError value.
Error NewMySQLError(uint16_t number, std::string sqlState, std::string message);

// "sql: no rows in result set": a single-row read found nothing.
const Error& ErrNoRows();
// "invalid connection": the connection broke under a statement.
const Error& ErrInvalidConn();
// "driver: bad connection": a connection that cannot be used was handed a statement.
const Error& ErrBadConn();
// "sql: database is closed": the pool was closed.
const Error& ErrPoolClosed();
// "sql: transaction has already been committed or rolled back".
const Error& ErrTxDone();

// Numbers the predicates test.
inline constexpr uint16_t errDeadlock = 1213;
inline constexpr uint16_t errLockWaitTimeout = 1205;
inline constexpr uint16_t errTooManyConnections = 1040;
inline constexpr uint16_t errServerGone = 2006;
inline constexpr uint16_t errServerLost = 2013;
inline constexpr uint16_t errDuplicateKey = 1062;
// MariaDB's own numbers for the same conditions, and the client library's connection errors.
inline constexpr uint16_t errConnectionKilled = 1927;     // MariaDB: connection was killed
inline constexpr uint16_t errServerShutdown = 1053;       // server shutdown in progress
inline constexpr uint16_t errConnCountError = 1040;       // same as too many connections
inline constexpr uint16_t errUserConnections = 1203;      // max_user_connections reached
inline constexpr uint16_t errClientSocket = 2002;         // cannot connect via socket
inline constexpr uint16_t errClientConnect = 2003;        // cannot connect via TCP
inline constexpr uint16_t errClientHandshake = 2012;      // error in server handshake
inline constexpr uint16_t errClientLostAtConnect = 2026;  // SSL connection error
inline constexpr uint16_t errClientServerLostExt = 2055;  // lost connection (extended)
inline constexpr uint16_t errClientCommandsOutOfSync = 2014;

inline constexpr int DefaultAttempts = 3;
inline constexpr std::chrono::milliseconds DefaultBackoff{50};

// True when `err` is, or wraps, ErrNoRows().
bool IsNotFound(const Error& err);
bool IsDeadlockError(const Error& err);
bool IsLockWaitTimeoutError(const Error& err);
// 1040 and MariaDB's per-user limit 1203.
bool IsTooManyConnectionsError(const Error& err);
// Only the error value itself, not one it wraps.
bool IsDuplicateKeyError(const Error& err);
bool IsConnectionError(const Error& err);
bool IsTransientError(const Error& err);

namespace internal {
bool IsMySQLError(const Error& err, uint16_t number);
bool ShouldRetryError(const Error& err);
std::chrono::milliseconds BackoffStrategy(int attempt);
// Sleeps `d` unless `ctx` ends first; returns ctx.Err() in that case.
Error SleepContext(const Context& ctx, std::chrono::nanoseconds d);
// Three attempts, BackoffStrategy between them, ShouldRetryError as the filter.
const retry::Retry& DefaultRetry();
}  // namespace internal

// A network error of the platform (failed dial, read, write or a network time-out). The
// connection layer reports socket failures as this node.
class NetError : public ErrorNode {
 public:
  NetError(std::string op, std::string text) : Op(std::move(op)), Message(std::move(text)) {}
  std::string Text() const override { return Op + ": " + Message; }
  const std::string Op;
  const std::string Message;
};

// End of file / unexpected end of file while reading from the server.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// Runs `fn` up to three times while its error is transient (deadlock, lock wait time-out,
// lost connection, too many connections), waiting 50 ms and then 100 ms between attempts.
// A missing row, a duplicate key, any other error and the context's own end stop at once.
// The result of the last call is returned with its error unchanged; when the context ends
// before an attempt or during a wait, its error is returned instead.
template <class T, class Fn>
Result<T> WithRetryContext(const Context& ctx, Fn&& fn) {
  return retry::DoWithResultContext<T>(internal::DefaultRetry(), ctx,
                                       std::function<Result<T>()>(std::forward<Fn>(fn)));
}

// The same for functions that return only an error.
Error WithRetryContext(const Context& ctx, const std::function<Error()>& fn);

}  // namespace velto::mysql
