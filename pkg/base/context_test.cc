#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_TRUE(ctx.WaitFor(5s));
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
  EXPECT_TRUE(soon.WaitFor(5s));
  EXPECT_TRUE(mid.WaitFor(5s));
  EXPECT_FALSE(far.Done());
  {
    // Dropped before it fires: the thread may still plan to wake for it.
    auto [dropped, droppedCancel] = WithTimeout(Context::Background(), 10min);
  }
  auto [after, afterCancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(after.WaitFor(5s));
  EXPECT_EQ(after.Err(), DeadlineExceeded());
  EXPECT_FALSE(far.Done());
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, childCancel] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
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

}  // namespace
}  // namespace velto
