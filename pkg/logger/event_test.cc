/*
 * Tests wide events from start to written record, mostly by comparing the text line that End
 * produces. The fixture installs a text handler writing to out and a fake steady clock, so
 * durations are exact and move only through Advance. Other tests swap in a stricter handler, one
 * that ends a second event while handling the first, or one that keeps records. The last test
 * calls the samplers directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pkg/logger/test_support.h"

namespace velto::logger {
namespace {

using namespace std::chrono_literals;

// The fake clock's reading. It is not set back between tests, so they may rely only on
// differences, as an event's duration does.
std::atomic<int64_t> gFakeNanos{0};
SteadyTime FakeNow() { return SteadyTime(Duration(gFakeNanos.load())); }
void Advance(Duration d) { gFakeNanos += d.count(); }

class WideEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    testonly::Reset(NewTextHandler(Level::kInfo, out.Writer()));
    testonly::SetSteadyClock(&FakeNow);
  }
  // The installed handler writes to out, which dies with the fixture, so it has to be replaced
  // before then.
  void TearDown() override {
    testonly::SetSteadyClock(nullptr);
    testonly::Reset();
  }
  Lines out;
};

TEST_F(WideEvents, WithoutErrorsWrittenAtInfoWithItsMessage) {
  // The event's source is the place where the message argument is converted, so the StartWideEvent
  // call must stay on the very next line.
  const int line = __LINE__ + 1;
  auto [ctx, event] = StartWideEvent(Context::Background(), "request", "method", "GET");
  event->Set("path", "/v2/liveness");
  Set(ctx, "status", 200);
  Advance(250ms);
  event->End();
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // The check stops at "log_meta.start=" because the start comes from the real system clock, which
  // the fake one does not replace.
  EXPECT_NE(l.find(" level=INFO source=" + std::string(__FILE__) + ":" + std::to_string(line) +
                   " msg=request log_meta.start="),
            std::string::npos)
      << l;
  // Attributes follow in the order added: the initial one, then the one set on the event, then the
  // one set through the context.
  EXPECT_TRUE(l.ends_with(" log_meta.duration=250ms method=GET path=/v2/liveness status=200")) << l;
  EXPECT_EQ(l.find("errors"), std::string::npos) << "an empty errors group is left out";
}

TEST_F(WideEvents, WithAnErrorWrittenAtErrorWithEachErrorsParts) {
  auto [ctx, event] = StartWideEvent(Context::Background(), "request");
  velto::Error err =
      fault::New("key not found", fault::Code(codes::Auth.Authentication.KeyNotFound.URN()),
                 fault::Public("The key was not found."));
  // Flattened from the same error that End will flatten, so the expected location below is not
  // written out by hand.
  auto steps = fault::Flatten(err);
  event->SetError(err);
  event->SetError(velto::Error());  // ignored
  event->SetError(errors::New("plain"));
  event->End();
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_NE(l.find(" level=ERROR "), std::string::npos) << l;
  EXPECT_NE(l.find(" msg=error errors.0.internal=\"key not found\" "
                   "errors.0.public=\"The key was not found.\" "
                   "errors.0.code=err:velto:authentication:key_not_found errors.0.steps=\"[{"),
            std::string::npos)
      << l;
  // steps[2] closes the list of the first error. The plain error carries none of the fault parts,
  // so its texts and code are empty and its steps are "[]".
  EXPECT_NE(l.find("{Message: Location:" + steps[2].Location +
                   "}]\" errors.1.internal=\"\" "
                   "errors.1.public=\"\" errors.1.code=\"\" errors.1.steps=[] log_meta.start="),
            std::string::npos)
      << l;
  // The nil error took no index: the plain error, set third, is number 1.
  EXPECT_EQ(l.find("errors.2"), std::string::npos);
}

TEST_F(WideEvents, EndWritesOnceAndLaterAddsAreIgnored) {
  auto [ctx, event] = StartWideEvent(Context::Background(), "request");
  event->End();
  // Both calls are still accepted by the ended event; they change its lists, but the second End
  // returns before reading them.
  event->Add("late", true);
  event->SetError(errors::New("late"));
  event->End();
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("late"), std::string::npos);
}

TEST_F(WideEvents, TailSamplerKeepsSlowAndFailedEventsOnly) {
  // With a rate of 0 the random draw can never keep an event, so only errors and slowness decide
  // and the outcomes are fixed.
  SetSampler(std::make_shared<TailSampler>(1s, 0.0));
  struct Case {
    Duration took;
    bool fail;
    bool written;
  };
  const Case cases[] = {
      {1500ms, false, true},
      {10ms, false, false},
      {1s, false, false},  // strictly slower than the threshold
      {10ms, true, true},
  };
  for (const auto& c : cases) {
    auto [ctx, event] = StartWideEvent(Context::Background(), "request");
    if (c.fail) event->SetError(errors::New("boom"));
    Advance(c.took);
    event->End();
    // Take has to hand over only the lines written since the last call, or the first case's line
    // would be counted again in the second.
    EXPECT_EQ(out.Take().size(), c.written ? 1u : 0u) << c.took.count() << " " << c.fail;
  }
}

TEST_F(WideEvents, MinimumLevelAppliesAfterTheSampler) {
  // Replaces the handler from SetUp with one that takes errors only; the event itself is still
  // ended and sampled as before.
  testonly::Reset(NewTextHandler(Level::kError, out.Writer()));
  auto a = StartWideEvent(Context::Background(), "request");
  a.event->End();
  EXPECT_TRUE(out.Take().empty()) << "an event without errors is info, below error";
  auto b = StartWideEvent(Context::Background(), "request");
  b.event->SetError(errors::New("boom"));
  b.event->End();
  EXPECT_EQ(out.Take().size(), 1u);
}

TEST_F(WideEvents, SetWithoutAnEventDoesNothing) {
  Set(Context::Background(), "ignored", 1);
  auto [ctx, event] = StartWideEvent(Context::Background(), "request");
  auto [child, cancel] = WithCancel(ctx);
  Set(child, "from_child", 1);  // derived contexts still carry the event
  // Cancelling the child context does not touch the event, which can still be ended and written.
  cancel();
  event->End();
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("from_child=1")) << lines[0];
}

TEST_F(WideEvents, ConcurrentAddsAllArrive) {
  auto [ctx, event] = StartWideEvent(Context::Background(), "request");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while threads run; ctx may be shared by reference
    // since the threads are joined before it goes out of scope.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) Set(ctx, "t" + std::to_string(i), j);
    });
  }
  // Joining must come before End, because attributes added after it are not written.
  for (auto& t : threads) t.join();
  event->End();
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  size_t count = 0;
  // Each attribute reads like " t3=17", so 8 threads with 50 values each give 400 matches,
  // provided nothing else in the line has a space followed by a t.
  for (size_t pos = 0; (pos = lines[0].find(" t", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 400u);
}

// A handler may end another event while it handles one (a thread's spare attribute list is
// then in use): both records arrive whole, and the next event on the thread too.
TEST_F(WideEvents, AnEventEndedWhileOneIsHandled) {
  class EndsAnother final : public Handler {
   public:
    explicit EndsAnother(std::shared_ptr<Handler> text) : text_(std::move(text)) {}
    bool Enabled(Level) const override { return true; }
    velto::Error Handle(const Record& r) const override {
      // Only the outer message starts another event, which keeps the handler from calling itself
      // without end. The inner event has its own mutex, so it can be ended while the outer one's
      // is held. It is written first, as the outer record is passed on only afterwards.
      if (r.message == "outer") {
        auto [ctx, inner] = StartWideEvent(Context::Background(), "inner", "depth", 2);
        inner->End();
      }
      return text_->Handle(r);
    }
    std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
    std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }

   private:
    std::shared_ptr<Handler> text_;
  };
  testonly::Reset(std::make_shared<EndsAnother>(NewTextHandler(Level::kInfo, out.Writer())));
  // In each round the outer event takes the thread's spare list, the inner one finds an empty list
  // and leaves its own behind, and the outer one then swaps its cleared list in for the next
  // event. The second round runs on what the first left.
  for (const char* last : {"first", "again"}) {
    auto [ctx, outer] = StartWideEvent(Context::Background(), "outer", "depth", 1, "a", "b");
    outer->End();
    auto next = StartWideEvent(Context::Background(), last, "depth", 3);
    next.event->End();
  }
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 6u);
  // Each round writes three lines in the order inner, outer, next, so round 1 starts at index 3.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(lines[3 * round].ends_with(" depth=2")) << lines[3 * round];
    EXPECT_NE(lines[3 * round].find(" msg=inner "), std::string::npos);
    EXPECT_TRUE(lines[3 * round + 1].ends_with(" depth=1 a=b")) << lines[3 * round + 1];
    EXPECT_NE(lines[3 * round + 1].find(" msg=outer "), std::string::npos);
    EXPECT_TRUE(lines[3 * round + 2].ends_with(" depth=3")) << lines[3 * round + 2];
  }
}

// A handler that keeps records gets errors and log_meta as ordinary groups it may keep
// after the event is gone.
TEST_F(WideEvents, KeptRecordsOwnTheirGroups) {
  auto keeper = std::make_shared<RecordingHandler>(Level::kDebug);
  // Only the handler changes: the fake clock from SetUp must stay in place for the exact 1500ms
  // expected below.
  testonly::Reset(keeper);
  SystemTime before = std::chrono::system_clock::now();
  {
    // Both ctx and event share ownership of the Event, so both must leave this block for it to be
    // destroyed. The record's log_meta group only borrows from the event; the kept one is readable
    // afterwards because copying a Value turns such a group into ordinary members.
    auto [ctx, event] = StartWideEvent(Context::Background(), "request", "k", "v");
    Advance(1500ms);
    event->End();
  }  // the event is gone
  auto kept = keeper->kept();
  ASSERT_EQ(kept.size(), 1u);
  const auto& attrs = kept[0].attrs;
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].key, "errors");
  // The record carries the errors group even when it is empty; leaving it out is up to the text
  // form.
  EXPECT_TRUE(attrs[0].value.group().empty());
  EXPECT_EQ(attrs[1].key, "log_meta");
  const auto& meta = attrs[1].value.group();
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0].key, "start");
  ASSERT_EQ(meta[0].value.kind(), Value::Kind::kTime);
  EXPECT_GE(meta[0].value.time(), before);
  EXPECT_EQ(meta[1].key, "duration");
  ASSERT_EQ(meta[1].value.kind(), Value::Kind::kDuration);
  EXPECT_EQ(meta[1].value.duration(), 1500ms);
  EXPECT_EQ(attrs[2].key, "k");
}

TEST(TailSampler, Decisions) {
  TailSampler keepAll(1s, 1.0);
  TailSampler keepNone(1s, 0.0);
  // Repeated because each call draws a random number from 0 up to but not including 1: a rate of 1
  // exceeds every draw and a rate of 0 none. An error, or 2s against the 1s threshold, keeps the
  // event even at rate 0.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(keepAll.Sample({0, 1ms}));
    EXPECT_FALSE(keepNone.Sample({0, 1ms}));
    EXPECT_TRUE(keepNone.Sample({1, 1ms}));
    EXPECT_TRUE(keepNone.Sample({0, 2s}));
  }
  EXPECT_TRUE(AlwaysSample().Sample({}));
}

}  // namespace
}  // namespace velto::logger
