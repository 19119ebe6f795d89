/*
 * Checks the retry loop by counting how often the function runs and how often a wait is asked for.
 * Waits are recorded through Sleep or set to zero through Backoff, so the tests need no real
 * delays; the cancellation test uses a long wait on purpose. Do and DoContext are held to the same
 * attempt limits, and DoContext also to its handling of ended contexts.
 */
#include "pkg/retry/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace velto::retry {
namespace {

using namespace std::chrono_literals;

TEST(Retry, DoRetriesWithTheDefaultBackoff) {
  std::vector<Duration> waits;
  int runs = 0;
  Retry r = New(Sleep([&](Duration d) { waits.push_back(d); }));
  // Numbering the errors shows which one comes back: "failure 3" proves that the last error is
  // returned, not the first.
  Error err = r.Do([&] { return errors::New("failure " + std::to_string(++runs)); });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(err.Text(), "failure 3");
  EXPECT_EQ(waits, (std::vector<Duration>{100ms, 200ms}));
}

TEST(Retry, DoStopsOnSuccessOrARefusedError) {
  std::vector<Duration> waits;
  int runs = 0;
  Error permanent = errors::New("permanent");
  Retry r = New(Sleep([&](Duration d) { waits.push_back(d); }),
                ShouldRetry([&](const Error& e) { return !errors::Is(e, permanent); }));
  EXPECT_EQ(r.Do([&] {
    ++runs;
    return permanent;
  }),
            permanent);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(waits.empty());

  runs = 0;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means success, reached
  // on the second run.
  EXPECT_FALSE(r.Do([&] { return ++runs < 2 ? errors::New("transient") : Error(); }));
  EXPECT_EQ(runs, 2);
}

TEST(Retry, TheLastAttemptCountsAndNoneFollowsIt) {
  // fn fails until its `succeedOn`-th run: a success on the last allowed attempt is
  // returned, one an attempt later is never reached. Do and DoContext alike; each failed
  // attempt but the last is followed by a wait.
  for (int limit : {1, 2, 3}) {
    for (int succeedOn : {limit - 1, limit, limit + 1}) {
      // With a limit of 1, limit - 1 gives 0, and there is no run number 0 to succeed on.
      if (succeedOn < 1) continue;
      const bool succeeds = succeedOn <= limit;
      const int runsWanted = std::min(succeedOn, limit);
      // For limit 3, success on run 2 wants 2 runs and 1 wait; success on run 4 is out of reach,
      // so it wants 3 runs and 2 waits.
      const size_t waitsWanted = static_cast<size_t>(succeeds ? succeedOn - 1 : limit - 1);
      SCOPED_TRACE("limit " + std::to_string(limit) + ", succeeds on " + std::to_string(succeedOn));
      int runs = 0;
      size_t waits = 0;  // DoContext waits on its context, not with Sleep: count the backoffs
      auto fn = [&] { return ++runs < succeedOn ? errors::New("transient") : Error(); };
      Retry r = New(Attempts(limit), Backoff([&](int) {
                      ++waits;
                      return Duration(0);
                    }));
      EXPECT_EQ(r.Do(fn).IsNil(), succeeds);
      EXPECT_EQ(runs, runsWanted);
      EXPECT_EQ(waits, waitsWanted);
      // The lambdas hold these counters by reference, so they must be reset before DoContext goes
      // through the same case.
      runs = 0;
      waits = 0;
      EXPECT_EQ(r.DoContext(Context::Background(), fn).IsNil(), succeeds);
      EXPECT_EQ(runs, runsWanted);
      EXPECT_EQ(waits, waitsWanted);
    }
  }
}

TEST(Retry, NonPositiveAttemptsNeverRun) {
  for (int n : {0, -1}) {
    int runs = 0;
    Retry r = New(Attempts(n));
    auto fn = [&] {
      ++runs;
      return Error();
    };
    EXPECT_EQ(r.Do(fn).Text(), "attempts must be greater than 0");
    EXPECT_EQ(r.DoContext(Context::Background(), fn).Text(), "attempts must be greater than 0");
    EXPECT_EQ(runs, 0);
  }
}

TEST(Retry, DoContextReturnsAtOnceWhenCancelledDuringAWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The wait is an hour, so the test can end quickly only if the cancellation interrupts it.
  Retry r = New(Backoff([](int) { return Duration(1h); }));
  std::atomic<int> runs{0};
  // Cancels only after the first run has begun; otherwise the context could end before any attempt
  // and runs would stay 0.
  std::thread canceller([&, cancel = cancel] {
    while (runs == 0) std::this_thread::yield();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = r.DoContext(ctx, [&] {
    ++runs;
    return errors::New("boom");
  });
  canceller.join();
  EXPECT_TRUE(errors::Is(err, Canceled())) << err.Text();
  EXPECT_EQ(runs, 1);
  // The bound is generous for slow machines yet far below the one-hour wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Retry, DoContextNeverRetriesContextErrors) {
  Retry r = New(Backoff([](int) { return Duration(0); }));
  for (const Error& ctxErr : {DeadlineExceeded(), Canceled()}) {
    int runs = 0;
    Error err = r.DoContext(Context::Background(), [&] {
      ++runs;
      // The error is wrapped, so it must be recognised through its chain and not by equality. With
      // three default attempts and no filter, a retry would show up as runs above 1.
      return errors::Wrap(ctxErr, "query");
    });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(errors::Is(err, ctxErr));
  }
  // An already ended context runs nothing.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  int runs = 0;
  EXPECT_TRUE(errors::Is(r.DoContext(done,
                                     [&] {
                                       ++runs;
                                       return Error();
                                     }),
                         Canceled()));
  EXPECT_EQ(runs, 0);
}

TEST(Retry, DoWithResultContext) {
  Retry r = New(Backoff([](int) { return Duration(0); }));
  int runs = 0;
  Result<int> got = DoWithResultContext<int>(r, Context::Background(), [&]() -> Result<int> {
    // Succeeds on the third run, the last that the default limit allows, so the value must survive
    // two failed attempts before it.
    if (++runs < 3) return errors::New("not yet");
    return 42;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 42);
  Result<int> failed = DoWithResultContext<int>(r, Context::Background(),
                                                []() -> Result<int> { return errors::New("no"); });
  EXPECT_EQ(failed.error().Text(), "no");
}

}  // namespace
}  // namespace velto::retry
