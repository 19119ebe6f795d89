// The intake's rules, on a simulated clock: what a body is charged and in which class, its pace
// and lapse over its whole life, the connection's account and its caps, and overload resets.
#include "pkg/httpserver/intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"

namespace velto::httpserver::internal {
namespace {

using namespace std::chrono_literals;
constexpr BodyClass kSmall = BodyClass::kSmall;
constexpr BodyClass kLarge = BodyClass::kLarge;
constexpr uint64_t kMiB = 1 << 20;

// Every size class and read-ahead bound: below, at and above it.
TEST(BodyShareTest, ClassAndChargeAtEachBoundary) {
  BodyBudget budget(256 * kMiB);
  struct Case {
    const char* name;
    std::optional<uint64_t> announced;
    uint64_t received;
    int64_t perByte;
    BodyClass cls;
    int64_t cost;
  } cases[] = {
      {"one byte of a small body holds two", kSmallBodyBytes, 1, 1, kSmall, 2},
      {"charged as the body costs", kSmallBodyBytes, 1, 5, kSmall, 10},
      {"a body of exactly the small size is small", kSmallBodyBytes, kSmallBodyBytes, 1, kSmall,
       int64_t{kSmallBodyBytes}},
      {"one byte more is large", kSmallBodyBytes + 1, 1, 1, kLarge, 2},
      {"the read-ahead below its bound", 4 * kMiB, kBodyReadAheadBytes - 1, 1, kLarge,
       2 * (int64_t{kBodyReadAheadBytes} - 1)},
      {"the read-ahead at its bound", 4 * kMiB, kBodyReadAheadBytes, 1, kLarge,
       2 * int64_t{kBodyReadAheadBytes}},
      {"the read-ahead never past its bound", 4 * kMiB, kBodyReadAheadBytes + 1, 1, kLarge,
       2 * int64_t{kBodyReadAheadBytes} + 1},
      {"never past the announced length", 1000, 900, 1, kSmall, 1000},
      {"without a length, small up to the small size", std::nullopt, kSmallBodyBytes, 1, kSmall,
       int64_t{kSmallBodyBytes}},
      {"without a length, small while the read-ahead would pass it", std::nullopt,
       kSmallBodyBytes - 1, 1, kSmall, int64_t{kSmallBodyBytes}},
      {"without a length, large one byte past it", std::nullopt, kSmallBodyBytes + 1, 1, kLarge,
       int64_t{kSmallBodyBytes} + 1 + int64_t{kBodyReadAheadBytes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyShare share(BodyCoster{c.perByte, budget.Capacity(), 8 * kMiB}, c.announced);
    auto need = share.Needed(c.received, budget);
    ASSERT_TRUE(need);
    EXPECT_EQ(need->cls, c.cls);
    EXPECT_EQ(need->cost, c.cost);
    EXPECT_TRUE(need->mayWait);
    EXPECT_EQ(need->release, 0);
  }
}

TEST(BodyShareTest, ReadAheadCoversTheNextBytesAndOutgrowingTheSmallClassSwapsTheCharge) {
  auto budget = std::make_shared<BodyBudget>(256 * kMiB);
  BodyShare share(BodyCoster{1, budget->Capacity(), 8 * kMiB}, std::nullopt);
  auto need = share.Needed(1000, *budget);
  ASSERT_TRUE(need);
  ASSERT_TRUE(budget->TryTake(need->cost, need->cls));
  share.Granted(budget, *need, need->cost);
  EXPECT_EQ(share.covered(), 2000u);
  EXPECT_FALSE(share.Needed(2000, *budget));  // within the read-ahead: no take
  need = share.Needed(2001, *budget);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->cost, 4002 - 2000);  // only what is not held yet

  // Past the small size, the large charge replaces the small one in one step.
  ASSERT_TRUE(budget->TryTake(need->cost, need->cls));
  share.Granted(budget, *need, need->cost);
  need = share.Needed(kSmallBodyBytes + 1, *budget);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->cls, kLarge);
  EXPECT_EQ(need->release, 4002);
  ASSERT_TRUE(budget->TryTake(need->cost, need->cls, need->release));
  share.Granted(budget, *need, need->cost);
  EXPECT_EQ(budget->Held(kSmall), 0);
  EXPECT_EQ(budget->Held(kLarge), need->cost);
  EXPECT_EQ(share.charge().bytes(), need->cost);
  share.charge().Reset();
  EXPECT_EQ(budget->Held(), 0);
}

// A body larger than its class may take is charged that much at most: it passes alone.
TEST(BodyShareTest, AChargeNeverPassesWhatItsClassMayTake) {
  auto budget = std::make_shared<BodyBudget>(800);  // large bodies may take 700
  BodyShare share(BodyCoster{1, 800, 200000}, 100000);
  for (uint64_t received : {300u, 600u, 2000u, 3000u}) {
    auto need = share.Needed(received, *budget);
    if (!need) continue;
    ASSERT_TRUE(budget->TryTake(need->cost, need->cls)) << received;
    share.Granted(budget, *need, budget->Fit(need->cost, need->cls));
  }
  EXPECT_EQ(budget->Held(kLarge), 700);
  EXPECT_FALSE(share.Needed(3000, *budget));
}

// What a body's buffer is given at once: a large body all it announced (within the limit)
// from its claim until it lapses, anything else what its share covers.
TEST(BodyShareTest, ALargeBodySetsAsideAllItAnnouncedWhileItHoldsItsClaim) {
  struct Case {
    const char* name;
    std::optional<uint64_t> announced;
    uint64_t received;
    uint64_t whileClaimed;  // once the first grant is taken
    uint64_t lapsed;        // once it lapsed at `received` bytes
  } cases[] = {
      {"a small body: what is covered", 1000, 10, 20, 10},
      {"a body of exactly the small size", kSmallBodyBytes, 10, 20, 10},
      {"one byte more: all of it", kSmallBodyBytes + 1, 10, kSmallBodyBytes + 1, 10},
      {"a large body: all of it", 4 * kMiB, 10, 4 * kMiB, 10},
      {"announced past the limit: up to one byte past it", 100 * kMiB, 10, 8 * kMiB + 1, 10},
      {"without a length: nothing", std::nullopt, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<BodyBudget>(256 * kMiB);
    BodyShare share(BodyCoster{5, budget->Capacity(), 8 * kMiB}, c.announced);
    EXPECT_EQ(share.SetAside(), 0u);
    auto need = share.Needed(c.received, *budget);
    ASSERT_TRUE(need);
    ASSERT_TRUE(budget->TryTake(need->cost, need->cls, need->release, need->claim));
    share.Granted(budget, *need, need->cost);
    EXPECT_EQ(share.SetAside(), c.whileClaimed);
    share.Lapse(c.received);
    EXPECT_EQ(share.SetAside(), c.lapsed);
    EXPECT_EQ(budget->Claimed(), 0);
    share.charge().Reset();
  }
}

// What may be wanted before the held bytes pass the high-water mark.
int64_t HighWaterGap(const BodyBudget& b, int64_t held) { return b.HighWater() - held; }

// A budget on a simulated clock, with one connection's account.
class IntakeClockTest : public ::testing::Test {
 protected:
  clock::TestClock clock_;
  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(64 * kMiB, clock_);
};

TEST_F(IntakeClockTest, ARefusalCountsAsContentionForAWhileThenStops) {
  EXPECT_FALSE(budget_->Contended());
  budget_->NoteRefusal();
  struct Step {
    std::chrono::nanoseconds after;  // since the refusal
    bool contended;
  } steps[] = {{0ns, true},
               {kBodyContentionMemory - 1ns, true},
               {kBodyContentionMemory, false},
               {kBodyContentionMemory + 1s, false}};
  const clock::Time refused = clock_.Now();
  for (const Step& s : steps) {
    clock_.Set(refused + s.after);
    EXPECT_EQ(budget_->Contended(), s.contended) << s.after.count();
  }
  budget_->NoteRefusal();  // a new refusal counts anew
  EXPECT_TRUE(budget_->Contended());
}

// The whole life of a body's pace: measured only after the grace, window by window; a body
// behind it lapses only while room is short, and a lapsed body gives its read-ahead back, and
// the buffer it set aside for all it announced, and may no longer wait.
TEST_F(IntakeClockTest, PaceAndLapseOverTheLifeOfABody) {
  constexpr uint64_t kPace = kBodyPaceBytesPerSecond;
  struct Step {
    uint64_t more;  // bytes arrived during the second before the look
    bool contended;
    BodyIntake::Look look;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"keeps pace, never lapses",
       {{kPace, true, BodyIntake::Look::kKeepsPace},
        {kPace, true, BodyIntake::Look::kKeepsPace},
        {kPace, true, BodyIntake::Look::kKeepsPace}}},
      {"the grace holds even without a byte", {{0, true, BodyIntake::Look::kKeepsPace}}},
      {"exactly at pace keeps it; a byte short lapses",
       {{0, true, BodyIntake::Look::kKeepsPace},
        {kPace, true, BodyIntake::Look::kKeepsPace},
        {kPace - 1, true, BodyIntake::Look::kLapsed}}},
      {"keeps pace a while, then stalls while room is short",
       {{kPace, true, BodyIntake::Look::kKeepsPace},
        {2 * kPace, true, BodyIntake::Look::kKeepsPace},
        {2 * kPace, true, BodyIntake::Look::kKeepsPace},
        {0, true, BodyIntake::Look::kLapsed}}},
      {"stalls while nobody waits, then somebody does",
       {{kPace, false, BodyIntake::Look::kKeepsPace},
        {0, false, BodyIntake::Look::kKeepsPace},
        {0, false, BodyIntake::Look::kKeepsPace},
        {0, true, BodyIntake::Look::kLapsed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account account(budget_, BodyCoster{1, budget_->Capacity(), int64_t{64 * kMiB}});
    BodyIntake body(account, 32 * kMiB);
    auto never = [](auto&&) {};
    uint64_t received = 1000;
    std::string bytes(received, 'x');
    ASSERT_EQ(body.Cover(received, false, never, [] {}), BodyIntake::Verdict::kCovered);
    body.SetAside(bytes);
    EXPECT_GE(bytes.capacity(), 32 * kMiB);  // it claimed room for all of it
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      clock_.Tick(kBodyPaceCheck);
      received += s.more;
      if (s.more > 0) {
        ASSERT_EQ(body.Cover(received, false, never, [] {}), BodyIntake::Verdict::kCovered);
        bytes.append(s.more, 'x');
      }
      if (s.contended) budget_->NoteRefusal();
      EXPECT_EQ(body.Pace(received), s.look);
      body.SetAside(bytes);
      if (s.look == BodyIntake::Look::kLapsed) {
        // The read-ahead went back; the next bytes pay as they come, and may not wait.
        EXPECT_EQ(budget_->Held(), static_cast<int64_t>(received));
        EXPECT_FALSE(body.share().Needed(received + 1, *budget_)->mayWait);
        EXPECT_LE(bytes.capacity(), received + kBodyReadAheadBytes);
        EXPECT_EQ(body.Pace(received), BodyIntake::Look::kKeepsPace);  // once
      } else {
        EXPECT_GT(budget_->Held(), static_cast<int64_t>(received));
        EXPECT_GE(bytes.capacity(), 32 * kMiB);
      }
    }
    clock_.Tick(kBodyContentionMemory);
  }
}

// The connection's account: heads and answers are free up to kConnFreeHeldBytes, charged in
// steps beyond, capped at kMaxConnHeldBytes, and refused when the budget has no room.
TEST_F(IntakeClockTest, AccountChargesBeyondTheFreeBytesAndCapsTheConnection) {
  Account account(budget_, BodyCoster{1, budget_->Capacity(), 0});
  struct Step {
    int64_t take;  // negative: given back
    Account::Take result;
    int64_t charged;  // of the budget, after
  } steps[] = {
      {kConnFreeHeldBytes, Account::Take::kTaken, 0},
      {1, Account::Take::kTaken, kChargeStep},
      {kChargeStep - 1, Account::Take::kTaken, kChargeStep},
      {kMaxConnHeldBytes - kConnFreeHeldBytes - kChargeStep, Account::Take::kTaken,
       kMaxConnHeldBytes - kConnFreeHeldBytes},
      {1, Account::Take::kOverCap, kMaxConnHeldBytes - kConnFreeHeldBytes},
      {-(kMaxConnHeldBytes - kConnFreeHeldBytes + 1), Account::Take::kTaken, 0},
      {1, Account::Take::kTaken, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.take);
    if (s.take < 0) {
      account.GiveHeld(-s.take);
    } else {
      EXPECT_EQ(account.TakeHeld(s.take), s.result);
    }
    EXPECT_EQ(budget_->Held(), s.charged);
    EXPECT_EQ(account.holder()->held.load(), s.charged);
  }

  // No room: nothing is taken, and the budget remembers the refusal.
  auto tiny = std::make_shared<BodyBudget>(kConnFreeHeldBytes, clock_);
  Account poor(tiny, BodyCoster{1, tiny->Capacity(), 0});
  EXPECT_EQ(poor.TakeHeld(kConnFreeHeldBytes), Account::Take::kTaken);
  EXPECT_EQ(poor.TakeHeld(kChargeStep + 1), Account::Take::kNoRoom);
  EXPECT_EQ(poor.held(), kConnFreeHeldBytes);
  EXPECT_TRUE(tiny->Contended());
  // An answer that exists already is counted all the same.
  poor.ForceHeld(kChargeStep + 1);
  EXPECT_EQ(tiny->Held(), 2 * kChargeStep);
}

// A connection's bodies: two of the largest size at most (never more than half the budget,
// never less than one), their handlers' included.
TEST_F(IntakeClockTest, BodiesOfOneConnectionAreCapped) {
  const int64_t limit = 4 * kMiB;
  Account account(budget_, BodyCoster{1, budget_->Capacity(), limit});
  EXPECT_EQ(account.MostBodies(), 2 * (limit + 1));
  auto never = [](auto&&) {};
  BodyIntake first(account, limit), second(account, limit), third(account, limit);
  ASSERT_EQ(first.Cover(limit, false, never, [] {}), BodyIntake::Verdict::kCovered);
  BodyCharge handed = first.TakeCharge();  // to its handler: still the connection's
  EXPECT_EQ(account.Bodies(), limit);
  EXPECT_EQ(account.holder()->held.load(), 0);
  ASSERT_EQ(second.Cover(limit, false, never, [] {}), BodyIntake::Verdict::kCovered);
  EXPECT_EQ(account.Bodies(), 2 * limit);
  EXPECT_EQ(third.Cover(1, false, never, [] {}), BodyIntake::Verdict::kCovered);  // at the cap
  EXPECT_EQ(account.Bodies(), account.MostBodies());
  EXPECT_EQ(third.Cover(3, false, never, [] {}), BodyIntake::Verdict::kOverCap);  // past it
  handed.Reset();
  EXPECT_EQ(third.Cover(3, false, never, [] {}), BodyIntake::Verdict::kCovered);

  // Half the budget at most, one body at least.
  Account big(budget_, BodyCoster{1, budget_->Capacity(), int64_t{40 * kMiB}});
  EXPECT_EQ(big.MostBodies(), budget_->Fit(40 * kMiB + 1, kLarge));
  Account half(budget_, BodyCoster{1, budget_->Capacity(), int64_t{20 * kMiB}});
  EXPECT_EQ(half.MostBodies(), budget_->Capacity() / 2);
}

// The budget sees a connection as waiting while any of its requests waits (HTTP/2 streams wait
// side by side), and as waiting to begin a body while any of them does.
TEST_F(IntakeClockTest, AConnectionWaitsWhileAnyOfItsRequestsWaits) {
  auto budget = std::make_shared<BodyBudget>(kMiB, clock_);
  Account account(budget, BodyCoster{1, budget->Capacity(), 0});
  const BodyBudget::Holder& holder = *account.holder();
  ASSERT_TRUE(budget->TryTake(budget->Capacity(), kSmall));  // no room for anyone
  std::vector<std::function<void()>> posted;
  auto post = [&](std::function<void()> f) { posted.push_back(std::move(f)); };
  int resumed = 0;
  auto resume = [&] { ++resumed; };
  BodyIntake small(account, 1000), large(account, 512 * 1024), other(account, 2000);
  EXPECT_EQ(small.Cover(10, true, post, resume), BodyIntake::Verdict::kWait);
  EXPECT_TRUE(holder.waiting);
  EXPECT_FALSE(holder.beginning);
  EXPECT_EQ(large.Cover(10, true, post, resume), BodyIntake::Verdict::kWait);  // a claim
  EXPECT_EQ(other.Cover(10, true, post, resume), BodyIntake::Verdict::kWait);
  EXPECT_TRUE(holder.beginning);
  small.StopWaiting();
  EXPECT_TRUE(holder.waiting);
  EXPECT_TRUE(holder.beginning);
  large.Clear();
  EXPECT_TRUE(holder.waiting);
  EXPECT_FALSE(holder.beginning);
  // Room for the last one: granted on the loop, and nobody of the connection waits any more.
  budget->Give(budget->Capacity(), kSmall);
  EXPECT_TRUE(holder.waiting);  // until the grant reaches the loop
  for (auto& f : posted) f();
  EXPECT_EQ(resumed, 1);
  EXPECT_FALSE(holder.waiting);
  EXPECT_FALSE(other.waiting());
  other.Clear();
  EXPECT_EQ(budget->Held(), 0);
  EXPECT_EQ(budget->Waiting(), 0u);
}

// Past the high-water mark, those behind pace that hold the most are reset, until the rest and
// what is wanted fit under it; a holder is reset once until it says it is done; the resets are
// reported in one line per interval.
TEST_F(IntakeClockTest, RelieveResetsThoseHoldingTheMostForTheLeastProgress) {
  auto budget = std::make_shared<BodyBudget>(6400, clock_);  // high-water 5600, least held 100
  ASSERT_EQ(budget->HighWater(), 5600);
  ASSERT_EQ(budget->OverloadMinHeld(), 100);
  struct Who {
    std::string name;
    int64_t held;
    bool keepsPace;
  };
  std::vector<Who> who = {{"stalled big", 3000, false},
                          {"stalled middling", 2000, false},
                          {"fast big", 500, true},
                          {"stalled tiny", 99, false}};
  std::vector<std::unique_ptr<BodyBudget::Holder>> holders;
  std::vector<std::pair<std::string, uint64_t>> resets;
  int64_t total = 0;
  for (const Who& w : who) {
    auto h = std::make_unique<BodyBudget::Holder>();
    h->reset = [&resets, name = w.name](uint64_t report) { resets.emplace_back(name, report); };
    ASSERT_TRUE(budget->TryTake(w.held, kSmall));
    h->held = w.held;
    budget->BeginHolding(*h);
    budget->Register(h.get());
    total += w.held;
    holders.push_back(std::move(h));
  }
  ASSERT_EQ(total, 5599);

  // Within the grace nobody is behind pace.
  EXPECT_EQ(budget->Relieve(1000), 0u);
  clock_.Tick(kBodyPaceGrace + 1s);
  for (size_t i = 0; i < who.size(); ++i) {
    if (who[i].keepsPace) holders[i]->progress = kBodyPaceBytesPerSecond;
  }
  EXPECT_EQ(budget->Relieve(1), 0u);  // at the mark: nobody pays
  EXPECT_EQ(budget->Relieve(2), 1u);  // one past it: the one holding the most
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], std::make_pair(std::string("stalled big"), uint64_t{1}));
  // Its reset is under way: counted as freed, and not asked twice.
  EXPECT_EQ(budget->Relieve(3001), 0u);
  EXPECT_EQ(budget->Relieve(3002), 1u);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[1],
            std::make_pair(std::string("stalled middling"), uint64_t{0}));  // not reported yet
  // Neither the one keeping pace nor the one holding too little is ever chosen.
  EXPECT_EQ(budget->Relieve(1 << 20), 0u);
  // Done, but still holding: it may be chosen again, and the report, due now, carries both.
  budget->Relieved(holders[0].get());
  clock_.Tick(kOverloadReportInterval);
  holders[2]->progress = 20 * kBodyPaceBytesPerSecond;
  EXPECT_EQ(budget->Relieve(1 << 20), 1u);
  ASSERT_EQ(resets.size(), 3u);
  EXPECT_EQ(resets[2], std::make_pair(std::string("stalled big"), uint64_t{2}));
  for (auto& h : holders) budget->Unregister(h.get());
  EXPECT_EQ(budget->Relieve(1 << 20), 0u);
}

// Who counts as behind: a holder whose client stalled (a body lapsed, or behind the pace on
// average) once it moved nothing for a second, before those we keep waiting for room, which
// count only after kOverloadWaitBeforeReset still, the youngest first.
TEST_F(IntakeClockTest, RelieveTakesStalledClientsBeforeWaitersAndYoungWaitersFirst) {
  auto budget = std::make_shared<BodyBudget>(6400, clock_);  // high-water 5600
  auto nanos = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
        .count();
  };
  struct Who {
    std::string name;
    bool waiting;
    bool lapsed;
  };
  std::vector<Who> who = {
      {"old waiter", true, false}, {"lapsed", false, true}, {"young waiter", true, false}};
  std::vector<std::unique_ptr<BodyBudget::Holder>> holders;
  std::vector<std::string> resets;
  for (const Who& w : who) {
    auto h = std::make_unique<BodyBudget::Holder>();
    h->reset = [&resets, name = w.name](uint64_t) { resets.push_back(name); };
    ASSERT_TRUE(budget->TryTake(1800, kSmall));
    h->held = 1800;
    budget->BeginHolding(*h);
    h->progress = 100 * kBodyPaceBytesPerSecond;  // ahead of the pace on average
    h->movedAt = nanos();
    h->waiting = w.waiting;
    h->lapsed = w.lapsed;
    budget->Register(h.get());
    holders.push_back(std::move(h));
    clock_.Tick(1ms);  // younger one after the other
  }
  const int64_t full = 1800 * 3;
  const auto still = [&](std::chrono::nanoseconds d) {
    for (auto& h : holders) h->movedAt = nanos() - d.count();
  };
  still(kBodyPaceCheck - 1ns);
  EXPECT_EQ(budget->Relieve(HighWaterGap(*budget, full) + 1), 0u);  // all moved just now
  still(kBodyPaceCheck);
  EXPECT_EQ(budget->Relieve(HighWaterGap(*budget, full) + 1), 1u);
  EXPECT_EQ(resets, std::vector<std::string>{"lapsed"});
  still(kOverloadWaitBeforeReset - 1ns);
  EXPECT_EQ(budget->Relieve(HighWaterGap(*budget, full - 1800) + 1), 0u);
  still(kOverloadWaitBeforeReset);
  EXPECT_EQ(budget->Relieve(HighWaterGap(*budget, full - 1800) + 1), 1u);
  EXPECT_EQ(resets, (std::vector<std::string>{"lapsed", "young waiter"}));
  for (auto& h : holders) budget->Unregister(h.get());
}

}  // namespace
}  // namespace velto::httpserver::internal
