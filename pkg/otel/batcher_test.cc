/*
 * Exercises a Batcher<int> through a fake export function that can be held up, then tracer
 * providers through an exporter that keeps the spans it gets. A test adds items or ends spans,
 * lets a full batch, the interval, a flush or a shutdown send them, and compares what arrived with
 * what it put in. Intervals of an hour take the timer out of a test. Each fake is declared before
 * the batcher that calls it, because the export function keeps a pointer to the fake.
 */
#include "pkg/otel/batcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/otel/trace.h"

namespace velto::otel {
namespace {

using namespace std::chrono_literals;

// Records batch sizes; can be made to block until released or until its context ends.
struct FakeExport {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> batches;  // guarded by mu
  bool blocked = false;                   // guarded by mu
  std::atomic<int> calls{0};

  Batcher<int>::ExportFn Fn() {
    return [this](const Context& ctx, std::vector<int>& items) -> Error {
      // Counted before the lock and before any blocking, so a test can tell that an export has
      // begun while it is still stuck.
      ++calls;
      std::unique_lock lock(mu);
      while (blocked) {
        if (ctx.Done()) return ctx.Err();
        // The wait gives up mu, so Total and SetBlocked can run meanwhile. It goes in 10 ms steps
        // because nothing notifies cv when ctx ends; the loop has to look again by itself.
        cv.wait_for(lock, 10ms);
      }
      batches.push_back(items);
      cv.notify_all();
      return Error();
    };
  }
  size_t Total() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& b : batches) n += b.size();
    return n;
  }
  // Polls until at least n items have arrived. The limit is used up only when they fail to come,
  // so a generous one costs a passing test nothing.
  bool WaitForTotal(size_t n, Duration limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Total() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void SetBlocked(bool b) {
    std::lock_guard lock(mu);
    blocked = b;
    cv.notify_all();
  }
};

TEST(Batcher, FullBatchesGoOutWithoutWaitingForTheInterval) {
  FakeExport fake;
  Batcher<int> b({.maxQueue = 100, .maxBatch = 4, .interval = 1h}, fake.Fn(), "items");
  // With batches of four, 0 to 3 and 4 to 7 fill up and 8 stays behind alone.
  for (int i = 0; i < 9; ++i) b.Add(i);
  ASSERT_TRUE(fake.WaitForTotal(8));
  {
    // This scope must end before ForceFlush: the export function takes the same mutex, so the
    // flush would wait for an export that cannot finish.
    std::lock_guard lock(fake.mu);
    ASSERT_GE(fake.batches.size(), 2u);
    EXPECT_EQ(fake.batches[0], (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(fake.batches[1], (std::vector<int>{4, 5, 6, 7}));
  }
  // The ninth waits for the interval, or for a flush.
  ASSERT_FALSE(b.ForceFlush(Context::Background()));
  EXPECT_EQ(fake.Total(), 9u);
  EXPECT_EQ(b.Stats().exported, 9u);
}

TEST(Batcher, IntervalExportsAPartialBatch) {
  FakeExport fake;
  Batcher<int> b({.maxQueue = 100, .maxBatch = 512, .interval = 20ms}, fake.Fn(), "items");
  // One item is far from 512 and nothing flushes here, so only the 20 ms interval can send it.
  b.Add(1);
  EXPECT_TRUE(fake.WaitForTotal(1));
}

TEST(Batcher, FullQueueDropsAndCountsWithoutBlocking) {
  FakeExport fake;
  fake.SetBlocked(true);
  Batcher<int> b({.maxQueue = 10, .maxBatch = 5, .interval = 1h, .maxPendingBatches = 1}, fake.Fn(),
                 "items");
  std::vector<Error> reported;
  std::mutex rmu;
  auto previous = SetErrorReporter([&](const Error& e) {
    std::lock_guard lock(rmu);
    reported.push_back(e);
  });
  // The first batch goes to the (stuck) exporter; then one batch may be cut and the queue
  // fills up.
  for (int i = 0; i < 5; ++i) b.Add(i);
  while (fake.calls.load() == 0) std::this_thread::sleep_for(1ms);
  // The exporter stays stuck until the end: these return only because Add never waits for it.
  for (int i = 5; i < 1005; ++i) b.Add(i);
  const BatchStats stats = b.Stats();
  // Of the 1000 later items the queue keeps 10, and a cut batch may hold 5 more. So 10 to 15 are
  // kept and 985 to 990 dropped, depending on whether that batch was cut.
  EXPECT_GE(stats.dropped, 1000u - 15u);
  EXPECT_LE(stats.dropped, 1000u - 10u);
  fake.SetBlocked(false);
  ASSERT_FALSE(b.Shutdown(Context::Background()));
  // 5 + 1000 items were added, and each must end up either exported or dropped, including those
  // still queued at the shutdown.
  EXPECT_EQ(fake.Total() + b.Stats().dropped, 1005u);
  // The reporter refers to locals of this test, so the previous one goes back before they are
  // destroyed.
  SetErrorReporter(previous);
  std::lock_guard lock(rmu);
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(reported[0].Text().find("items: queue full"), std::string::npos) << reported[0].Text();
}

TEST(Batcher, DropOldestKeepsTheNewest) {
  auto previous = SetErrorReporter([](const Error&) {});
  FakeExport fake;
  fake.SetBlocked(true);
  Batcher<int> b({.maxQueue = 3, .maxBatch = 100, .interval = 1h, .dropOldest = true}, fake.Fn(),
                 "items");
  // Three places for ten items: 3 pushes out 0, 4 pushes out 1, and so on until 9 pushes out 6.
  // That makes seven drops and leaves 7, 8 and 9, still unsent because a batch of 100 is out of
  // reach.
  for (int i = 0; i < 10; ++i) b.Add(i);
  fake.SetBlocked(false);
  ASSERT_FALSE(b.Shutdown(Context::Background()));
  std::lock_guard lock(fake.mu);
  ASSERT_EQ(fake.batches.size(), 1u);
  EXPECT_EQ(fake.batches[0], (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(b.Stats().dropped, 7u);
  SetErrorReporter(previous);
}

TEST(Batcher, ShutdownFlushesEverythingAndIsIdempotent) {
  FakeExport fake;
  Batcher<int> b({.maxQueue = 5000, .maxBatch = 512, .interval = 1h, .maxPendingBatches = 4},
                 fake.Fn(), "items");
  // At most 512 go in a batch, so 1300 items need at least three, for example 512, 512 and 276.
  // The queue has room for all of them, so none may be lost.
  for (int i = 0; i < 1300; ++i) b.Add(i);
  ASSERT_FALSE(b.Shutdown(Context::Background()));
  EXPECT_EQ(fake.Total(), 1300u);
  {
    std::lock_guard lock(fake.mu);
    for (auto& batch : fake.batches) EXPECT_LE(batch.size(), 512u);
  }
  EXPECT_FALSE(b.Shutdown(Context::Background()));
  b.Add(1);  // ignored after shutdown
  EXPECT_EQ(b.Stats().exported, 1300u);
}

TEST(Batcher, ShutdownWithAStuckExporterEndsAtItsDeadline) {
  FakeExport fake;
  fake.SetBlocked(true);
  // With the interval and the export time-out both at an hour, only the caller's context can end
  // the stuck export early.
  Batcher<int> b({.maxQueue = 100, .maxBatch = 2, .interval = 1h, .exportTimeout = 1h}, fake.Fn(),
                 "items");
  for (int i = 0; i < 7; ++i) b.Add(i);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  Error err = b.Shutdown(ctx);
  // Bounded by the caller's 300 ms, not the export time-out's hour; the margin is for a loaded
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, DeadlineExceeded())) << err.Text();
  const BatchStats stats = b.Stats();
  // How the seven items split between failed and dropped depends on how far the batcher got, so
  // only the sum is exact: each item is counted once.
  EXPECT_EQ(stats.dropped + stats.failed + stats.exported, 7u);
  EXPECT_GT(stats.dropped, 0u);
}

// ---- The tracer provider on top of it ---------------------------------------------------

class CollectingExporter : public SpanExporter {
 public:
  Error Export(const Context&, std::vector<SpanData>& spans) override {
    std::lock_guard lock(mu);
    // Keeps the order of arrival, by which the first test below tells the child from the root.
    for (auto& s : spans) got.push_back(s);
    return Error();
  }
  Error Shutdown(const Context&) override {
    std::lock_guard lock(mu);
    ++shutdowns;
    return Error();
  }
  std::mutex mu;
  std::vector<SpanData> got;
  int shutdowns = 0;
};

TEST(TracerProvider, SampledSpansReachTheExporterAtShutdown) {
  auto exporter = std::make_shared<CollectingExporter>();
  auto provider = std::make_shared<TracerProvider>(Resource{}, AlwaysOn(),
                                                   std::make_unique<BatchSpanProcessor>(exporter));
  // tracing::Start takes no provider, so it finds this one through the global, which is cleared
  // again at the end to keep it from later tests.
  tracing::SetGlobalTraceProvider(provider);
  auto [ctx, root] =
      tracing::Start(Context::Background(), "root", {.kind = tracing::SpanKind::kServer});
  auto [ctx2, child] = tracing::Start(ctx, "child", {.attributes = {{"mode", "rw"}}});
  tracing::RecordError(child, errors::New("boom"));
  // The child ends first and so arrives as got[0], the root as got[1].
  child.End();
  root.End();
  ASSERT_FALSE(provider->Shutdown(Context::Background()));
  ASSERT_FALSE(provider->Shutdown(Context::Background()));  // a no-op
  tracing::SetGlobalTraceProvider(nullptr);

  std::lock_guard lock(exporter->mu);
  EXPECT_EQ(exporter->shutdowns, 1);
  ASSERT_EQ(exporter->got.size(), 2u);
  const SpanData& c = exporter->got[0];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.scope->name, "main");
  EXPECT_EQ(c.parentSpanId, root.Context().spanId);
  EXPECT_EQ(c.context.traceId, root.Context().traceId);
  EXPECT_EQ(c.status, tracing::StatusCode::kError);
  EXPECT_EQ(c.statusDescription, "boom");
  // Only "mode": the recorded error shows in the status and its description, not as an attribute.
  ASSERT_EQ(c.attributes.size(), 1u);
  // Not strictly greater, since a short span may start and end on the same clock reading.
  EXPECT_GE(c.endUnixNano, c.startUnixNano);
  EXPECT_EQ(exporter->got[1].kind, tracing::SpanKind::kServer);
}

TEST(TracerProvider, UnsampledSpansKeepTheTraceButRecordNothing) {
  auto exporter = std::make_shared<CollectingExporter>();
  auto provider = std::make_shared<TracerProvider>(Resource{}, AlwaysOff(),
                                                   std::make_unique<BatchSpanProcessor>(exporter));
  tracing::SetGlobalTraceProvider(provider);
  auto [ctx, root] = tracing::Start(Context::Background(), "root");
  auto [ctx2, child] = tracing::Start(ctx, "child");
  EXPECT_FALSE(root.IsRecording());
  // An unsampled root still needs a valid context, or the child would have no trace id to inherit.
  EXPECT_TRUE(root.Context().IsValid());
  EXPECT_FALSE(root.Context().IsSampled());
  EXPECT_EQ(child.Context().traceId, root.Context().traceId);
  child.End();
  root.End();
  ASSERT_FALSE(provider->Shutdown(Context::Background()));
  tracing::SetGlobalTraceProvider(nullptr);
  std::lock_guard lock(exporter->mu);
  EXPECT_TRUE(exporter->got.empty());
}

TEST(TracerProvider, AttributeLimitCountsDrops) {
  auto exporter = std::make_shared<CollectingExporter>();
  TracerProvider provider(Resource{}, AlwaysOn(), std::make_unique<BatchSpanProcessor>(exporter));
  tracing::Span span = provider.GetTracer("t").StartSpan({}, "s", {});
  // All keys differ, so the last three find the span full.
  for (size_t i = 0; i < kMaxSpanAttributes + 3; ++i) span.SetAttribute("k" + std::to_string(i), 1);
  span.SetAttribute("k0", 2);  // an update of a kept key is not a drop
  span.End();
  ASSERT_FALSE(provider.Shutdown(Context::Background()));
  std::lock_guard lock(exporter->mu);
  ASSERT_EQ(exporter->got.size(), 1u);
  EXPECT_EQ(exporter->got[0].attributes.size(), kMaxSpanAttributes);
  EXPECT_EQ(exporter->got[0].droppedAttributes, 3u);
}

}  // namespace
}  // namespace velto::otel
