/*
 * Checks the real clock against the system's, and the steerable clock under manual moves and
 * parallel ticks.
 */
#include "pkg/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velto::clock {
namespace {

using namespace std::chrono_literals;

TEST(Clock, RealClockFollowsTheSystemClock) {
  RealClock c = New();
  // Readings on both sides bracket the clock's own.
  auto before = std::chrono::system_clock::now();
  auto now = c.Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

TEST(Clock, TestClockMovesOnlyWhenTold) {
  TestClock c;
  const Time start = c.Now();
  EXPECT_EQ(c.Now(), start);
  EXPECT_EQ(c.Tick(61s), start + 61s);
  EXPECT_EQ(c.Now(), start + 61s);
  c.Set(start);
  EXPECT_EQ(c.Now(), start);

  // 4 threads of 1000 ticks of 1 ms must add up to exactly 4 s; a lost update would leave less.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) c.Tick(1ms);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Now(), start + 4s);
  const Clock& asInterface = c;
  EXPECT_EQ(asInterface.Now(), start + 4s);
}

}  // namespace
}  // namespace velto::clock
