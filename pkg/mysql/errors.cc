/*
 * Sorts database failures into kinds and drives the retries that depend on them. The number
 * predicates share one walk over the error chain, IsTransientError combines the kinds worth
 * another run, and the retry policy consults it through ShouldRetryError. The sentinels are
 * function-local statics, so each is built on first use and later calls return a reference to the
 * same object.
 */
#include "pkg/mysql/errors.h"

#include <array>
#include <chrono>

namespace velto::mysql {

std::string MySQLError::Text() const {
  if (SQLState.empty()) return "Error " + std::to_string(Number) + ": " + Message;
  return "Error " + std::to_string(Number) + " (" + SQLState + "): " + Message;
}

Error NewMySQLError(uint16_t number, std::string sqlState, std::string message) {
  return Error(std::make_shared<MySQLError>(number, std::move(sqlState), std::move(message)));
}

const Error& ErrNoRows() {
  static const Error e = errors::New("sql: no rows in result set");
  return e;
}
const Error& ErrInvalidConn() {
  static const Error e = errors::New("invalid connection");
  return e;
}
const Error& ErrBadConn() {
  static const Error e = errors::New("driver: bad connection");
  return e;
}
const Error& ErrPoolClosed() {
  static const Error e = errors::New("sql: database is closed");
  return e;
}
const Error& ErrTxDone() {
  static const Error e = errors::New("sql: transaction has already been committed or rolled back");
  return e;
}
const Error& ErrEOF() {
  static const Error e = errors::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

namespace internal {

bool IsMySQLError(const Error& err, uint16_t number) {
  if (!err) return false;
  // Walk every MySQLError in the chain, not only the first.
  Error cur = err;
  while (cur) {
    if (const auto* my = dynamic_cast<const MySQLError*>(cur.node())) {
      if (my->Number == number) return true;
    }
    // A joined error has several children, so the walk branches: for Join({a, 1213}) the second
    // recursive call finds the number. Once the branches are searched there is no single successor
    // left, hence the return; an empty list means the chain goes on through Unwrap.
    std::vector<Error> many = cur.node()->UnwrapAll();
    if (!many.empty()) {
      for (const Error& e : many) {
        if (IsMySQLError(e, number)) return true;
      }
      return false;
    }
    cur = cur.node()->Unwrap();
  }
  return false;
}

bool ShouldRetryError(const Error& err) {
  // A missing row or a duplicate key would come out the same on a second run. The duplicate test
  // sees only the outer node, so a wrapped 1062 gets past it and is turned down by
  // IsTransientError, which does not list that number.
  if (IsNotFound(err)) return false;
  if (IsDuplicateKeyError(err)) return false;
  return IsTransientError(err);
}

// Attempts count from 1. With DefaultAttempts at 3 the policy waits only after the first and
// second, 50 + 100 = 150 ms in all; values outside 1 to 3 fall back to 50 ms instead of growing
// further.
std::chrono::milliseconds BackoffStrategy(int attempt) {
  switch (attempt) {
    case 1:
      return std::chrono::milliseconds(50);
    case 2:
      return std::chrono::milliseconds(100);
    case 3:
      return std::chrono::milliseconds(200);
    default:
      return DefaultBackoff;
  }
}

const retry::Retry& DefaultRetry() {
  static const retry::Retry r =
      retry::New(retry::Attempts(DefaultAttempts),
                 retry::Backoff([](int attempt) -> Duration { return BackoffStrategy(attempt); }),
                 retry::ShouldRetry(ShouldRetryError));
  return r;
}

Error SleepContext(const Context& ctx, std::chrono::nanoseconds d) {
  // WaitFor is true when the context ended before the time ran out, so only a full sleep yields
  // the empty error.
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace internal

bool IsNotFound(const Error& err) { return errors::Is(err, ErrNoRows()); }

bool IsDeadlockError(const Error& err) { return internal::IsMySQLError(err, errDeadlock); }

bool IsLockWaitTimeoutError(const Error& err) {
  return internal::IsMySQLError(err, errLockWaitTimeout);
}

bool IsTooManyConnectionsError(const Error& err) {
  return internal::IsMySQLError(err, errTooManyConnections) ||
         internal::IsMySQLError(err, errUserConnections);
}

bool IsDuplicateKeyError(const Error& err) {
  // No unwrapping here, unlike the other predicates: a wrapped 1062 gives false. An empty error
  // casts to null and gives false too.
  const auto* my = dynamic_cast<const MySQLError*>(err.node());
  return my != nullptr && my->Number == errDuplicateKey;
}

bool IsConnectionError(const Error& err) {
  if (!err) return false;
  // Server gone, lost during a query, and what MariaDB and the client library report for
  // the same conditions: a killed connection, a server shutting down, no route to it.
  static constexpr std::array<uint16_t, 9> kConnectionNumbers{
      errServerGone,      errServerLost,          errConnectionKilled,
      errServerShutdown,  errClientSocket,        errClientConnect,
      errClientHandshake, errClientServerLostExt, errClientLostAtConnect};
  for (uint16_t n : kConnectionNumbers) {
    if (internal::IsMySQLError(err, n)) return true;
  }
  if (errors::Is(err, ErrInvalidConn()) || errors::Is(err, ErrBadConn())) return true;
  // Catches errors that carry neither a number nor a known sentinel, such as "dial: connection
  // refused". The search is case-sensitive and matches anywhere in the full text.
  const std::string text = err.Text();
  for (std::string_view needle :
       {"bad connection", "invalid connection", "connection refused", "connection reset"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  // Matched by type, since a text like "read: i/o timeout" contains none of the phrases above.
  if (errors::As<NetError>(err) != nullptr) return true;
  if (errors::Is(err, ErrEOF()) || errors::Is(err, ErrUnexpectedEOF())) return true;
  return false;
}

bool IsTransientError(const Error& err) {
  return IsDeadlockError(err) || IsLockWaitTimeoutError(err) || IsConnectionError(err) ||
         IsTooManyConnectionsError(err);
}

Error WithRetryContext(const Context& ctx, const std::function<Error()>& fn) {
  return internal::DefaultRetry().DoContext(ctx, fn);
}

}  // namespace velto::mysql
