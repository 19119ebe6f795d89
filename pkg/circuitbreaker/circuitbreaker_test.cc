/*
 * Drives the breaker through tables of steps on a test clock: a step moves time, makes one guarded
 * call, then checks whether the function ran, what came back and the state left behind. Each
 * scenario builds its own clock and breaker, so no counts carry over from one to the next. The
 * admission counter, in contrast, is global, and distinct breaker names keep its series apart. A
 * second test reads that counter for each state.
 */
#include "pkg/circuitbreaker/circuitbreaker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velto::circuitbreaker {
namespace {

using namespace std::chrono_literals;

enum Outcome { kOK, kFail };
// kRan says only that the function was executed, whether it succeeded or failed; the other two are
// refusals in which it must not run.
enum Expect { kRan, kTripped, kTooMany };

struct Step {
  Duration advance;  // moved on the clock before the call
  Outcome outcome;   // what the guarded call returns when it runs
  Expect expect;
  // Read once the call has been recorded, so the failure that trips the breaker is written as kRan
  // with Open.
  State after;
};

struct Scenario {
  std::string name;
  bool clientSettings;  // the analytics client's settings instead of the defaults
  std::vector<Step> steps;
};

std::vector<Step> Repeat(int n, Step s) { return std::vector<Step>(n, s); }
std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Just past the end of a default counting period, and of the default open period.
constexpr Duration kNextPeriod = 5s + 1ms;
// The extra millisecond matters because Admit compares with a strict >: exactly 60s after the trip
// the breaker still refuses.
constexpr Duration kAfterOpen = 60s + 1ms;

TEST(CB, StateTransitions) {
  // Trace of the third scenario: the first half-open call fails (1 request, run 0), then nine
  // successes bring 10 requests but a run of 9, one short of closing. The next call is refused
  // because 10 >= 10. A new period clears both numbers, so the call after it is admitted and
  // starts a run of 1. In the last scenario failures fall at 2, 4, 6, 8 and 9s, inside one 10s
  // period; the breaker still refuses at 38s, admits at 39.001s and closes on the third success.
  const std::vector<Scenario> scenarios = {
      {"five failures in one period trip it; the next call is refused without running", false,
       Concat({Repeat(4, {0s, kFail, kRan, Closed}),
               {{1s, kFail, kRan, Open}, {1s, kOK, kTripped, Open}}})},
      {"after the open period ten consecutive successes close it", false,
       Concat({Repeat(4, {0s, kFail, kRan, Closed}),
               {{0s, kFail, kRan, Open}, {kAfterOpen, kOK, kRan, HalfOpen}},
               Repeat(8, {0s, kOK, kRan, HalfOpen}),
               {{0s, kOK, kRan, Closed}}})},
      {"ten completed calls in a period without closing: further calls are refused until the "
       "counters clear",
       false,
       Concat({Repeat(4, {0s, kFail, kRan, Closed}),
               {{0s, kFail, kRan, Open}, {kAfterOpen, kFail, kRan, HalfOpen}},
               Repeat(9, {0s, kOK, kRan, HalfOpen}),
               {{0s, kOK, kTooMany, HalfOpen}},
               {{kNextPeriod, kOK, kRan, HalfOpen}}})},
      {"a failure in half-open state leaves it half-open", false,
       Concat({Repeat(4, {0s, kFail, kRan, Closed}),
               {{0s, kFail, kRan, Open},
                {kAfterOpen, kFail, kRan, HalfOpen},
                {0s, kFail, kRan, HalfOpen}}})},
      {"four failures, a new period, four more: no trip", false,
       Concat({Repeat(4, {0s, kFail, kRan, Closed}),
               {{kNextPeriod, kFail, kRan, Closed}},
               Repeat(3, {0s, kFail, kRan, Closed}),
               {{0s, kOK, kRan, Closed}}})},
      {"a success between failures does not prevent a trip", false,
       Concat({Repeat(2, {0s, kFail, kRan, Closed}),
               {{0s, kOK, kRan, Closed}},
               Repeat(2, {0s, kFail, kRan, Closed}),
               {{0s, kFail, kRan, Open}}})},
      {"closed again, it trips again in a later period, stays open for the whole open period "
       "counted from the second trip, and closes again",
       false,
       Concat({Repeat(4, {0s, kFail, kRan, Closed}),
               {{0s, kFail, kRan, Open}, {kAfterOpen, kOK, kRan, HalfOpen}},
               Repeat(8, {0s, kOK, kRan, HalfOpen}),
               {{0s, kOK, kRan, Closed}, {kNextPeriod, kFail, kRan, Closed}},
               Repeat(3, {0s, kFail, kRan, Closed}),
               {{0s, kFail, kRan, Open},
                {1s, kOK, kTripped, Open},
                {59s, kOK, kTripped, Open},
                {1ms, kOK, kRan, HalfOpen}},
               Repeat(8, {0s, kOK, kRan, HalfOpen}),
               {{0s, kOK, kRan, Closed}, {0s, kFail, kRan, Closed}}})},
      {"the analytics client's settings", true,
       Concat({Repeat(4, {2s, kFail, kRan, Closed}),
               {{1s, kFail, kRan, Open}},
               {{29s, kOK, kTripped, Open}},
               {{1s + 1ms, kOK, kRan, HalfOpen}},
               {{0s, kOK, kRan, HalfOpen}},
               {{0s, kOK, kRan, Closed}}})},
  };
  int n = 0;
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Declared before the breaker, which keeps a pointer to it, so the clock is destroyed last.
    // The breaker's constructor also reads it to set the end of the first counting period.
    clock::TestClock clock;
    std::string name = "test_breaker_" + std::to_string(n++);
    auto made = s.clientSettings
                    ? std::make_unique<CB<int>>(name, WithClock(clock), WithMaxRequests(3),
                                                WithCyclicPeriod(10s), WithTimeout(30s),
                                                WithTripThreshold(5))
                    : std::make_unique<CB<int>>(name, WithClock(clock));
    CB<int>& breaker = *made;
    ASSERT_EQ(breaker.state(), Closed);
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      // Time must move before the call, since Admit decides on period resets and on half-open from
      // the clock's current value.
      clock.Tick(step.advance);
      // Stays false when the breaker refuses, which separates a refusal from an error returned by
      // the function itself.
      bool ran = false;
      Error failure = errors::New("downstream failed");
      Result<int> got = breaker.Do(Context::Background(), [&](const Context&) -> Result<int> {
        ran = true;
        if (step.outcome == kFail) return failure;
        return 7;
      });
      switch (step.expect) {
        case kRan:
          EXPECT_TRUE(ran);
          if (step.outcome == kOK) {
            // ASSERT rather than EXPECT, so that a failed result ends the test before it is
            // dereferenced.
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, 7);
          } else {
            EXPECT_EQ(got.error(), failure) << "the call's error passes through unchanged";
          }
          break;
        case kTripped:
          EXPECT_FALSE(ran);
          EXPECT_EQ(got.error(), ErrTripped());
          break;
        case kTooMany:
          EXPECT_FALSE(ran);
          EXPECT_EQ(got.error(), ErrTooManyRequests());
          break;
      }
      EXPECT_EQ(breaker.state(), step.after);
    }
  }
}

TEST(CB, CountsEveryAdmissionCheckByState) {
  clock::TestClock clock;
  // With a threshold of 1 the first failure opens the breaker, so a single call is counted as
  // closed.
  CB<int> breaker("metrics_breaker", WithClock(clock), WithTripThreshold(1));
  auto fail = [](const Context&) -> Result<int> { return errors::New("x"); };
  EXPECT_FALSE(breaker.Do({}, fail).ok());
  EXPECT_EQ(breaker.Do({}, fail).error(), ErrTripped());
  EXPECT_EQ(breaker.Do({}, fail).error(), ErrTripped());
  EXPECT_EQ(metrics::RequestsTotal.WithLabelValues("metrics_breaker", "closed").Value(), 1);
  // Refused calls are counted too: Admit increments the counter before it returns ErrTripped.
  EXPECT_EQ(metrics::RequestsTotal.WithLabelValues("metrics_breaker", "open").Value(), 2);
  // Longer than the default open period of 60s, so the next check turns the breaker half-open
  // before choosing the label, and the call is counted under halfopen, not open.
  clock.Tick(61s);
  EXPECT_FALSE(breaker.Do({}, fail).ok());
  EXPECT_EQ(metrics::RequestsTotal.WithLabelValues("metrics_breaker", "halfopen").Value(), 1);
  EXPECT_EQ(ErrTripped().Text(), "circuit breaker is open");
  EXPECT_EQ(ErrTooManyRequests().Text(), "too many requests during half open state");
}

}  // namespace
}  // namespace velto::circuitbreaker
