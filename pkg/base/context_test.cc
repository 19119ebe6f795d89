#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

inline const ContextKey<std::string> kName;
inline const ContextKey<int> kNumber;

TEST(Context, BackgroundIsNeverDone) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, childCancel] = WithCancel(parent);
  Context valued = WithValue(child, kName, std::string("x"));
  Error cause = errors::New("shutting down");
  cancel.Cancel(cause);
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(errors::Is(child.Err(), Canceled()));
  EXPECT_EQ(child.Cause(), cause);
  EXPECT_EQ(parent.Cause(), cause);
  cancel();  // idempotent: the first cause stays
  EXPECT_EQ(parent.Cause(), cause);
  childCancel();
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, childCancel] = WithCancel(parent);
  childCancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Cause(), Canceled());
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(60s));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  auto [late, lateCancel] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(late.Done()) << "a child of a done context is done at once";
  EXPECT_EQ(late.Err(), DeadlineExceeded());
}

// The timer thread sleeps for the earliest deadline it knows: a later one added meanwhile
// must not be missed, nor an earlier one wait for the later; and a deadline added after the
// one it slept for was dropped still fires in time.
TEST(Context, DeadlinesFireInTimeWhateverTheOrderTheyArrive) {
  auto [far, farCancel] = WithTimeout(Context::Background(), 1h);
  auto [mid, midCancel] = WithTimeout(Context::Background(), 300ms);
  auto [soon, soonCancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(soon.WaitFor(60s));
  EXPECT_TRUE(mid.WaitFor(60s));
  EXPECT_FALSE(far.Done());
  {
    // Dropped before it fires: the thread may still plan to wake for it.
    auto [dropped, droppedCancel] = WithTimeout(Context::Background(), 10min);
  }
  auto [after, afterCancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(after.WaitFor(60s));
  EXPECT_EQ(after.Err(), DeadlineExceeded());
  EXPECT_FALSE(far.Done());
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, childCancel] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(60s));
  EXPECT_EQ(child.Err(), DeadlineExceeded());
}

TEST(Context, PastDeadlineIsDoneImmediately) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
}

TEST(Context, ValuesAreTypedAndShadowed) {
  Context a = WithValue(Context::Background(), kName, std::string("outer"));
  Context b = WithValue(a, kNumber, 7);
  Context c = WithValue(b, kName, std::string("inner"));
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(*c.Value(kNumber), 7);
  EXPECT_EQ(*b.Value(kName), "outer");
  EXPECT_EQ(a.Value(kNumber), nullptr);
  Context detached = WithoutCancel(c);
  EXPECT_EQ(*detached.Value(kNumber), 7);
}

TEST(Context, AfterFuncRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped{0};
  auto h1 = ctx.AfterFunc([&] { ran++; });
  auto h2 = ctx.AfterFunc([&] { stopped++; });
  EXPECT_TRUE(h2.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped.load(), 0);
  auto h3 = ctx.AfterFunc([&] { ran++; });  // already done: runs at once
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, ConcurrentCancelAndWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, c = ctx] {
      auto [child, cc] = WithCancel(c);
      child.Wait();
      woke++;
    });
  }
  std::thread canceller1([&] { cancel(); });
  std::thread canceller2([&] { cancel.Cancel(errors::New("other")); });
  canceller1.join();
  canceller2.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(Context, DroppedChildrenDetachFromParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cc] = WithTimeout(parent, 1h);
    (void)child;
  }
  cancel();  // no dangling children to visit
  EXPECT_TRUE(parent.Done());
}

// A deadline nobody waits for and no callback watches is still seen, by whatever looks after
// it passed, and reads the same to every observer.
TEST(Context, PassedDeadlineIsSeenByEveryLateObserver) {
  struct Case {
    const char* name;
    std::function<void(const Context&)> observe;
  };
  const std::vector<Case> cases = {
      {"Done and Err",
       [](const Context& ctx) {
         EXPECT_TRUE(ctx.Done());
         EXPECT_EQ(ctx.Err(), DeadlineExceeded());
         EXPECT_EQ(ctx.Cause(), DeadlineExceeded());
       }},
      {"a timed waiter", [](const Context& ctx) { EXPECT_TRUE(ctx.WaitFor(1h)); }},
      {"an untimed waiter", [](const Context& ctx) { ctx.Wait(); }},
      {"a callback",
       [](const Context& ctx) {
         bool ran = false;
         auto h = ctx.AfterFunc([&] { ran = true; });
         EXPECT_TRUE(ran) << "runs at once, on the registering thread";
         EXPECT_FALSE(h.Stop());
       }},
      {"a child",
       [](const Context& ctx) {
         auto [child, cancel] = WithCancel(ctx);
         EXPECT_TRUE(child.Done());
         EXPECT_EQ(child.Err(), DeadlineExceeded());
         EXPECT_EQ(child.Deadline(), ctx.Deadline());
       }},
      {"a cancel after it",
       [](const Context& ctx) {
         // The deadline came first: a later cancel changes nothing anyone reads.
         EXPECT_EQ(ctx.Err(), DeadlineExceeded());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
    // Not done before the deadline, as far as this thread could look before it passed.
    const bool doneEarly = ctx.Done();
    const bool errEarly = static_cast<bool>(ctx.Err());
    if (std::chrono::steady_clock::now() < *ctx.Deadline()) {
      EXPECT_FALSE(doneEarly);
      EXPECT_FALSE(errEarly);
    }
    std::this_thread::sleep_until(*ctx.Deadline() + 20ms);
    if (std::string(c.name) == "a cancel after it") cancel.Cancel(errors::New("late"));
    c.observe(ctx);
    EXPECT_EQ(ctx.Err(), DeadlineExceeded());
    cancel();
    EXPECT_EQ(ctx.Err(), DeadlineExceeded()) << "the error never changes once read";
  }
}

// Done polled in a loop sees the deadline without any waiter or callback.
TEST(Context, PollingDoneSeesTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  while (!ctx.Done()) std::this_thread::yield();  // a Done that never turned would hang here
  EXPECT_GE(std::chrono::steady_clock::now(), *ctx.Deadline());
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
}

// A callback registered before the deadline runs when it passes, though nobody looks at the
// context: on the timer thread, also for a child that only inherits the deadline.
TEST(Context, CallbacksFireOnTheDeadlineWithoutPolling) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 300ms);
  auto [child, childCancel] = WithCancel(parent);
  auto [grandchild, grandchildCancel] = WithTimeout(child, 1h);
  std::atomic<int> fired{0};
  std::atomic<std::thread::id> ranOn;
  auto h1 = parent.AfterFunc([&] { fired++; });
  auto h2 = grandchild.AfterFunc([&] {
    ranOn = std::this_thread::get_id();
    fired++;
  });
  // A callback registered after the deadline runs at once on this thread, as it should: on a
  // machine slow enough for that, only the firing itself can be checked.
  const bool registeredInTime = std::chrono::steady_clock::now() < *parent.Deadline();
  const auto start = std::chrono::steady_clock::now();
  while (fired.load() < 2 && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fired.load(), 2);
  if (registeredInTime) {
    EXPECT_NE(ranOn.load(), std::this_thread::get_id());
  }
  EXPECT_EQ(grandchild.Err(), DeadlineExceeded());
  EXPECT_EQ(grandchild.Cause(), DeadlineExceeded());
}

// A cancel before the deadline is what ended the context, also once the deadline has passed.
TEST(Context, CancelBeforeTheDeadlineStays) {
  // The cancel has to come first: a machine too busy for that within a short deadline is
  // given a longer one (a deadline that came first is what ended the context, as it should).
  for (auto timeout : {20ms, 500ms, 10000ms}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    auto [child, childCancel] = WithCancel(ctx);
    Error cause = errors::New("gone");
    cancel.Cancel(cause);
    if (ctx.Err() == DeadlineExceeded()) continue;
    std::this_thread::sleep_until(*ctx.Deadline() + 10ms);
    EXPECT_EQ(ctx.Err(), Canceled());
    EXPECT_EQ(ctx.Cause(), cause);
    EXPECT_EQ(child.Err(), Canceled());
    EXPECT_EQ(child.Cause(), cause);
    EXPECT_TRUE(child.WaitFor(0ms));
    return;
  }
  FAIL() << "no cancel came before its deadline";
}

// A waiter that started before the deadline wakes at it, though nothing else watches it.
TEST(Context, WaiterWakesAtTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, childCancel] = WithCancel(ctx);
  std::thread waiter([c = child] { c.Wait(); });
  EXPECT_TRUE(ctx.WaitFor(60s));
  waiter.join();
  EXPECT_EQ(child.Err(), DeadlineExceeded());
  // A waiter whose own wait ends first is not woken by the deadline.
  auto [far, farCancel] = WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(far.WaitFor(10ms));
}

// Children come and go on other threads while their parent is cancelled: each one alive then
// is cancelled, and none is touched after it is gone.
TEST(Context, ChildrenDroppedWhileTheParentCancels) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [kept, keptCancel] = WithTimeout(parent, 1h);
    auto [keptChild, keptChildCancel] = WithCancel(kept);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, p = parent] {
        while (!stop.load()) {
          auto [child, cc] = WithCancel(p);
          auto [grandchild, gc] = WithTimeout(child, 1h);
          if (p.Done()) {
            auto [late, lc] = WithCancel(p);
            EXPECT_TRUE(late.Done()) << "derived from a done parent";
          }
        }
      });
    }
    std::this_thread::sleep_for(1ms);
    cancel();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(keptChild.Err(), Canceled());
  }
}

// Spins until `flag` is set; the callbacks below block on it to hold a cancel mid-way.
void AwaitFlag(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// A Stop that returns false promises the callback has finished: callers free what it touches
// (a pooled connection, a stack frame) right after. Each case holds a cancel at the point
// where a callback of the same context is not running yet.
TEST(Context, StopNeverReturnsBeforeACallbackThatIsStillToRun) {
  struct Case {
    const char* name;
    // Registers a callback that sets `hold` running and waits for `release`; returns the
    // context to cancel and keeps what it made alive in `keep`.
    std::function<ContextWithCancel(std::atomic<bool>& holding, std::atomic<bool>& release,
                                    std::vector<AfterFuncHandle>& keep,
                                    std::vector<ContextWithCancel>& kids)>
        setUp;
  };
  auto blocker = [](std::atomic<bool>& holding, std::atomic<bool>& release) {
    return [&holding, &release] {
      holding = true;
      AwaitFlag(release);
    };
  };
  const std::vector<Case> cases = {
      {"an earlier callback of the same context is running",
       [&](auto& holding, auto& release, auto& keep, auto&) {
         auto made = WithCancel(Context::Background());
         keep.push_back(made.ctx.AfterFunc(blocker(holding, release)));
         return made;
       }},
      {"a child's callback is running",
       [&](auto& holding, auto& release, auto& keep, auto& kids) {
         auto made = WithCancel(Context::Background());
         kids.push_back(WithCancel(made.ctx));
         keep.push_back(kids.back().ctx.AfterFunc(blocker(holding, release)));
         return made;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> holding{false}, release{false}, ran{false};
    std::vector<AfterFuncHandle> keep;
    std::vector<ContextWithCancel> kids;
    auto [ctx, cancel] = c.setUp(holding, release, keep, kids);
    auto watched = ctx.AfterFunc([&] { ran = true; });
    std::thread canceller([cancel = cancel] { cancel(); });
    AwaitFlag(holding);
    bool stopped = watched.Stop();
    bool ranBeforeStopReturned = ran.load();
    release = true;
    canceller.join();
    EXPECT_TRUE(stopped) << "the callback had not started when Stop was called";
    EXPECT_FALSE(ranBeforeStopReturned);
    EXPECT_FALSE(ran.load()) << "a stopped callback ran after all";
  }
}

// The race as callers meet it: a watch over one call, stopped while another thread cancels.
// Whatever Stop answers, the callback is over when it returns and never starts later.
TEST(Context, StopRacingCancelEitherPreventsOrAwaitsTheCallback) {
  constexpr int kRounds = 1000;
  int prevented = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> state{0};  // 1 while running, 2 once finished
    auto watch = ctx.AfterFunc([&] {
      state = 1;
      // Long enough for Stop to find it running now and then. Spun on the clock, not yielded:
      // on a busy machine each yield can give the processor away for a whole time slice.
      const auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      state = 2;
    });
    std::thread canceller([cancel = cancel] { cancel(); });
    bool stopped = watch.Stop();
    int seen = state.load();
    canceller.join();
    if (stopped) {
      ++prevented;
      EXPECT_EQ(seen, 0);
      EXPECT_EQ(state.load(), 0) << "round " << round << ": ran after Stop prevented it";
    } else {
      ASSERT_EQ(seen, 2) << "round " << round << ": Stop returned while the callback had "
                         << (seen == 0 ? "not run" : "not finished");
    }
  }
  RecordProperty("prevented", prevented);
}

// Stop from inside callbacks: its own handle must not wait for itself, and a later callback of
// the same cancel can still be prevented.
TEST(Context, StopInsideACallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AfterFuncHandle own, later;
  bool ownStop = true, laterStop = false, laterRan = false;
  own = ctx.AfterFunc([&] {
    ownStop = own.Stop();
    laterStop = later.Stop();
  });
  later = ctx.AfterFunc([&] { laterRan = true; });
  cancel();
  EXPECT_FALSE(ownStop) << "it is running";
  EXPECT_TRUE(laterStop);
  EXPECT_FALSE(laterRan);
}

// A callback may own the last handle of a child of its own context: destroying it unlinks the
// child from that context, which takes the context's lock. Neither Stop nor the cancel that
// runs it may hold that lock then.
TEST(Context, CallbackOwningTheLastHandleOfASibling) {
  for (bool viaCancel : {false, true}) {
    SCOPED_TRACE(viaCancel ? "run by the cancel" : "stopped");
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool ran = false;
    AfterFuncHandle h;
    {
      auto [child, childCancel] = WithCancel(ctx);
      h = ctx.AfterFunc([&ran, child = child] {
        (void)child;
        ran = true;
      });
    }
    if (viaCancel) {
      cancel();
      EXPECT_TRUE(ran);
      EXPECT_FALSE(h.Stop());
    } else {
      EXPECT_TRUE(h.Stop());
      cancel();
      EXPECT_FALSE(ran);
    }
  }
}

}  // namespace
}  // namespace velto
