/*
 * Checks the error predicates and the retry loop built on them. Classification is tested twice,
 * with a table of representative errors, wrapped and joined ones included, and with a sweep over
 * all 16-bit error numbers. The retry tests count the calls of a lambda and compare the error that
 * comes back, which shows both when the loop stops and whose error it returns. They use the real
 * policy with its real waits, so the ones that retry take at least 50 ms each.
 */
#include "pkg/mysql/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "pkg/fault/fault.h"

namespace velto::mysql {
namespace {

using namespace std::chrono_literals;

// State and message are fixed and contain none of the phrases IsConnectionError searches for, so
// the number alone decides the class.
Error My(uint16_t n) { return NewMySQLError(n, "HY000", "boom"); }

TEST(Classification, Table) {
  struct Case {
    const char* name;
    Error err;
    // The flags stand in the order of the checks in the loop below; retry is what ShouldRetryError
    // should say, the others belong to the predicate of the same kind.
    bool notFound, deadlock, lockWait, tooMany, duplicate, connection, transient, retry;
  };
  // Some rows matter as pairs: a duplicate key is recognised plain but not wrapped, while a
  // missing row is recognised both ways. The two text rows have no number or sentinel and pass
  // only through the phrase search, and the join row needs the branching walk because its first
  // child is no MySQLError.
  const Case cases[] = {
      {"nil", Error(), false, false, false, false, false, false, false, false},
      {"no rows", ErrNoRows(), true, false, false, false, false, false, false, false},
      {"wrapped no rows", errors::Wrap(ErrNoRows(), "find"), true, false, false, false, false,
       false, false, false},
      {"deadlock", My(1213), false, true, false, false, false, false, true, true},
      {"lock wait", My(1205), false, false, true, false, false, false, true, true},
      {"too many connections", My(1040), false, false, false, true, false, false, true, true},
      {"user connection limit", My(1203), false, false, false, true, false, false, true, true},
      {"duplicate key", My(1062), false, false, false, false, true, false, false, false},
      {"wrapped duplicate key", errors::Wrap(My(1062), "insert"), false, false, false, false, false,
       false, false, false},
      {"server gone", My(2006), false, false, false, false, false, true, true, true},
      {"server lost", My(2013), false, false, false, false, false, true, true, true},
      {"mariadb killed connection", My(1927), false, false, false, false, false, true, true, true},
      {"server shutdown", My(1053), false, false, false, false, false, true, true, true},
      {"cannot connect socket", My(2002), false, false, false, false, false, true, true, true},
      {"cannot connect tcp", My(2003), false, false, false, false, false, true, true, true},
      {"invalid connection", ErrInvalidConn(), false, false, false, false, false, true, true, true},
      {"bad connection", ErrBadConn(), false, false, false, false, false, true, true, true},
      {"text connection reset", errors::New("read tcp: connection reset by peer"), false, false,
       false, false, false, true, true, true},
      {"text connection refused", errors::New("dial: connection refused"), false, false, false,
       false, false, true, true, true},
      {"net error", Error(std::make_shared<NetError>("read", "i/o timeout")), false, false, false,
       false, false, true, true, true},
      {"eof", errors::Wrap(ErrUnexpectedEOF(), "reading"), false, false, false, false, false, true,
       true, true},
      {"syntax error", My(1064), false, false, false, false, false, false, false, false},
      {"plain", errors::New("something else"), false, false, false, false, false, false, false,
       false},
      {"server gone in a fault layer", fault::Wrap(My(2006), fault::Internal("query failed")),
       false, false, false, false, false, true, true, true},
      {"deadlock in a join", errors::Join({errors::New("a"), My(1213)}), false, true, false, false,
       false, false, true, true},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as the expectations alone would not tell which
    // case broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNotFound(c.err), c.notFound);
    EXPECT_EQ(IsDeadlockError(c.err), c.deadlock);
    EXPECT_EQ(IsLockWaitTimeoutError(c.err), c.lockWait);
    EXPECT_EQ(IsTooManyConnectionsError(c.err), c.tooMany);
    EXPECT_EQ(IsDuplicateKeyError(c.err), c.duplicate);
    EXPECT_EQ(IsConnectionError(c.err), c.connection);
    EXPECT_EQ(IsTransientError(c.err), c.transient);
    EXPECT_EQ(internal::ShouldRetryError(c.err), c.retry);
  }
}

// Every error number, against the numbers written out here for each predicate: a number
// added to a list, changed or dropped fails (the table above names only some of them).
TEST(Classification, EveryErrorNumber) {
  const std::set<uint16_t> connection = {1053, 1927, 2002, 2003, 2006, 2012, 2013, 2026, 2055};
  const std::set<uint16_t> tooMany = {1040, 1203};
  // The counter is wider than the error number on purpose: a uint16_t would wrap from 65535 to 0
  // and the loop would never end.
  for (uint32_t n = 0; n <= 0xFFFF; ++n) {
    const auto number = static_cast<uint16_t>(n);
    const Error err = My(number);
    const bool isConnection = connection.count(number) > 0;
    const bool isTooMany = tooMany.count(number) > 0;
    // The expected value is built from the local sets, not from the predicates, so a mistake in
    // one of them cannot hide itself here.
    const bool transient = isConnection || isTooMany || number == 1213 || number == 1205;
    // ASSERT stops at the first wrong number; EXPECT could print a failure for each of the 65536
    // rounds.
    ASSERT_EQ(IsConnectionError(err), isConnection) << n;
    ASSERT_EQ(IsTooManyConnectionsError(err), isTooMany) << n;
    ASSERT_EQ(IsDeadlockError(err), number == 1213) << n;
    ASSERT_EQ(IsLockWaitTimeoutError(err), number == 1205) << n;
    ASSERT_EQ(IsDuplicateKeyError(err), number == 1062) << n;
    ASSERT_EQ(IsTransientError(err), transient) << n;
    ASSERT_EQ(internal::ShouldRetryError(err), transient) << n;
    ASSERT_FALSE(IsNotFound(err)) << n;
  }
}

TEST(Classification, MySQLErrorText) {
  EXPECT_EQ(My(1213).Text(), "Error 1213 (HY000): boom");
  // An empty SQL state drops the parentheses as well, so no "()" is left in the text.
  EXPECT_EQ(NewMySQLError(2013, "", "Lost connection").Text(), "Error 2013: Lost connection");
}

TEST(Backoff, Table) {
  EXPECT_EQ(internal::BackoffStrategy(1), 50ms);
  EXPECT_EQ(internal::BackoffStrategy(2), 100ms);
  // The retry policy never gets this far, since its third attempt is the last; only a direct call
  // shows the 200 ms step. The 4 and 0 below take the default branch.
  EXPECT_EQ(internal::BackoffStrategy(3), 200ms);
  EXPECT_EQ(internal::BackoffStrategy(4), 50ms);
  EXPECT_EQ(internal::BackoffStrategy(0), 50ms);
}

TEST(WithRetryContext, NoRowsStopsAfterOneAttempt) {
  int calls = 0;
  Result<int> r = WithRetryContext<int>(Context::Background(), [&]() -> Result<int> {
    ++calls;
    return ErrNoRows();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.error() == ErrNoRows());  // unchanged, not wrapped
}

TEST(WithRetryContext, DuplicateKeyNotRetriedPlainOrWrapped) {
  // The two errors are refused at different points: the plain one by the duplicate key test, the
  // wrapped one because it is not transient. Both must end after one call.
  for (Error e : {My(1062), errors::Wrap(My(1062), "insert")}) {
    int calls = 0;
    Result<int> r = WithRetryContext<int>(Context::Background(), [&]() -> Result<int> {
      ++calls;
      return e;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.error() == e);
  }
}

TEST(WithRetryContext, DeadlockTwiceThenSuccessWaits) {
  int calls = 0;
  // A steady clock, because a change of the system time during the waits would falsify the
  // measured span.
  auto start = std::chrono::steady_clock::now();
  Result<int> r = WithRetryContext<int>(Context::Background(), [&]() -> Result<int> {
    ++calls;
    // Calls 1 and 2 fail with a deadlock, which causes waits of 50 ms and 100 ms; call 3 uses up
    // the last attempt and succeeds.
    if (calls < 3) return My(1213);
    return 42;
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(calls, 3);
  EXPECT_GE(took, 150ms);  // 50 ms + 100 ms of waiting, at least
}

TEST(WithRetryContext, ThreeTransientFailuresReturnTheThird) {
  int calls = 0;
  Error third;
  Result<int> r = WithRetryContext<int>(Context::Background(), [&]() -> Result<int> {
    ++calls;
    // Each attempt makes a new error with its own text, so the comparison with the third can tell
    // it from the first two. The wrapping also shows that 2006 is found below the outer layer.
    Error e = fault::Wrap(My(2006), fault::Internal("attempt " + std::to_string(calls)));
    if (calls == 3) third = e;
    return e;
  });
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(r.error() == third);
}

TEST(WithRetryContext, ConnectionResetTextIsRetried) {
  int calls = 0;
  Result<int> r = WithRetryContext<int>(Context::Background(), [&]() -> Result<int> {
    // Only the text marks this error as a lost connection; it has no number, sentinel or NetError
    // node.
    if (++calls == 1) return errors::New("write: connection reset by peer");
    return 1;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(calls, 2);
}

TEST(WithRetryContext, CancelDuringWaitReturnsContextError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Result<int> r = WithRetryContext<int>(ctx, [&]() -> Result<int> {
    ++calls;
    cancel();  // cancelled before the wait begins: the wait ends at once
    return My(1213);
  });
  EXPECT_EQ(calls, 1);
  // The context's error takes the place of the deadlock that led to the wait, so a caller does not
  // mistake a cancelled call for one worth repeating.
  EXPECT_TRUE(errors::Is(r.error(), Canceled()));
  EXPECT_FALSE(IsDeadlockError(r.error()));
}

TEST(WithRetryContext, ContextErrorFromFunctionEndsAtOnce) {
  int calls = 0;
  // The context passed in is still live, so the returned error alone has to end the run. Its "i/o
  // timeout" is not one of the connection phrases, and no NetError node is involved.
  Result<int> r = WithRetryContext<int>(Context::Background(), [&]() -> Result<int> {
    ++calls;
    return errors::Wrap(DeadlineExceeded(), "read tcp: i/o timeout");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(errors::Is(r.error(), DeadlineExceeded()));
}

TEST(WithRetryContext, EndedContextRunsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  // The lambda would succeed if it ran, so both the count and the error show that the context is
  // checked before the first attempt.
  Result<int> r = WithRetryContext<int>(ctx, [&]() -> Result<int> { return ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(errors::Is(r.error(), Canceled()));
}

TEST(WithRetryContext, ErrorOnlyForm) {
  int calls = 0;
  // Without a template argument this picks the overload for plain errors. The first call returns
  // 1205 and is retried; the second returns an empty Error, which means success.
  Error err = WithRetryContext(Context::Background(),
                               [&]() -> Error { return ++calls < 2 ? My(1205) : Error(); });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velto::mysql
