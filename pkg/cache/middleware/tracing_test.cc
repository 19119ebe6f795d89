/*
 * Checks the spans of the tracing decorator against real caches and a recorder that collects
 * spans. A test usually fills the cache, resets the recorder to drop the spans of that setup, runs
 * the operation and then inspects names, attributes, status and parent links. The cases cover
 * fresh, missing and stale keys, failing and throwing loaders, and a cache whose keys must stay
 * out of the attributes.
 */
#include "pkg/cache/middleware/tracing.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "pkg/cache/cachetest/cachetest.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::cache::middleware {
namespace {

using namespace std::chrono_literals;
using cachetest::Fixture;
using tracingtest::RecordedSpan;

// Caches a loaded value, caches a null when the origin has no row, and leaves the cache alone on
// any other error, such as the "down" used below.
Op FindFirstOp(const Error& err) {
  if (!err) return Op::kWriteValue;
  if (cachetest::IsNoRows(err)) return Op::kWriteNull;
  return Op::kNoop;
}

// Returns the first span of that name, or null. The pointer refers into the given vector, so the
// vector must outlive it and stay unchanged.
const RecordedSpan* Find(const std::vector<RecordedSpan>& spans, const std::string& name) {
  for (const auto& s : spans) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The fixture must be declared first: the cache is moved out of it during initialization, and
// members are destroyed in reverse, so the cache goes before the clock it was built with. Use
// t.cache afterwards, as f.cache has been emptied.
struct Traced {
  Fixture f;
  std::unique_ptr<Cache<std::string, std::string>> cache = WithTracing(std::move(f.cache));
};

TEST(WithTracing, SwrSpansFreshMissAndFailure) {
  tracingtest::Recorder rec;
  Traced t;
  t.cache->Set(t.f.ctx, "k", "v");
  rec.Reset();
  (void)t.cache->SWR(
      t.f.ctx, "k", [](const Context&) -> Result<std::string> { return std::string("x"); },
      FindFirstOp);
  auto spans = rec.Ended();
  // A single span proves that the fresh value was served without running the loader.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "cache.SWR");
  EXPECT_EQ(spans[0].Attr("key"), tracing::AttributeValue("k"));

  rec.Reset();
  auto r = t.cache->SWR(
      t.f.ctx, "missing", [](const Context&) -> Result<std::string> { return errors::New("down"); },
      FindFirstOp);
  ASSERT_TRUE(r.err);
  spans = rec.Ended();
  const auto* swr = Find(spans, "cache.SWR");
  const auto* load = Find(spans, "refreshFromOrigin");
  ASSERT_TRUE(swr && load);
  // The loader's span hangs below the operation's span, which shows that the span's context
  // travelled through the cache.
  EXPECT_EQ(load->parentSpanId, swr->context.spanId);
  EXPECT_EQ(swr->status, tracing::StatusCode::kError);
  // The failure is marked on the operation alone; the load span keeps its status unset.
  EXPECT_EQ(load->status, tracing::StatusCode::kUnset);
}

TEST(WithTracing, StaleRefreshIsAChildOfTheRequestSpan) {
  tracingtest::Recorder rec;
  Traced t;
  t.cache->Set(t.f.ctx, "k", "v");
  // Moves the entry past its fresh period but not out of its stale one, so the call starts a
  // refresh.
  t.f.clock.Tick(11s);
  rec.Reset();
  (void)t.cache->SWR(
      t.f.ctx, "k", [](const Context&) -> Result<std::string> { return std::string("x"); },
      FindFirstOp);
  // The refresh may still be running when SWR returns; without this wait its span could be missing
  // from the ended ones.
  t.f.WaitForRefreshes();
  auto spans = rec.Ended();
  const auto* swr = Find(spans, "cache.SWR");
  const auto* load = Find(spans, "refreshFromOrigin");
  ASSERT_TRUE(swr && load);
  EXPECT_EQ(load->parentSpanId, swr->context.spanId);
}

TEST(WithTracing, ManyKeyAttributes) {
  tracingtest::Recorder rec;
  Traced t;
  t.cache->Set(t.f.ctx, "a", "1");
  rec.Reset();
  (void)t.cache->GetMany(t.f.ctx, {"a", "b", "c"});
  t.cache->Remove(t.f.ctx, {"a", "b"});
  EXPECT_EQ(t.cache->Name(), t.f.resource);
  auto spans = rec.Ended();
  ASSERT_EQ(spans.size(), 2u) << "Name opens no span";
  // Spans are listed as they ended, so index 0 is GetMany and index 1 is Remove.
  EXPECT_EQ(spans[0].Attr("count"), tracing::AttributeValue(3));
  EXPECT_EQ(spans[0].Attr("hits"), tracing::AttributeValue(1));
  // Three keys asked for, one of them set above, leaves two misses.
  EXPECT_EQ(spans[0].Attr("misses"), tracing::AttributeValue(2));
  EXPECT_EQ(spans[1].name, "cache.Remove");
  EXPECT_EQ(spans[1].Attr("keys"), tracing::AttributeValue("[a b]"));
  EXPECT_EQ(spans[1].Attr("count"), tracing::AttributeValue(2));
}

TEST(WithTracing, FallbackFailureRecordsHitFalse) {
  tracingtest::Recorder rec;
  Traced t;
  (void)t.cache->SWRWithFallback(
      t.f.ctx, {"a", "b"},
      [](const Context&) -> Result<std::pair<std::string, std::string>> {
        return errors::New("down");
      },
      FindFirstOp);
  auto spans = rec.Ended();
  const auto* fb = Find(spans, "cache.SWRWithFallback");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->status, tracing::StatusCode::kError);
  EXPECT_EQ(fb->Attr("hit"), tracing::AttributeValue(false));
  EXPECT_EQ(fb->Attr("candidates"), tracing::AttributeValue(2));
}

TEST(WithTracing, SpansEndWhenTheLoaderThrows) {
  // A type of its own, so that EXPECT_THROW accepts only the fault raised by the loader and not
  // some other runtime error.
  struct OriginFault : std::runtime_error {
    OriginFault() : std::runtime_error("origin fault") {}
  };
  struct Case {
    std::string op;
    std::function<void(Cache<std::string, std::string>&, const Context&)> call;
  };
  const std::vector<Case> cases = {
      {"cache.SWR",
       [](auto& c, const Context& ctx) {
         (void)c.SWR(
             ctx, "k", [](const Context&) -> Result<std::string> { throw OriginFault(); },
             FindFirstOp);
       }},
      {"cache.SWRMany",
       [](auto& c, const Context& ctx) {
         (void)c.SWRMany(
             ctx, {"a", "b"},
             [](const Context&, const std::vector<std::string>&)
                 -> Result<std::optional<std::unordered_map<std::string, std::string>>> {
               throw OriginFault();
             },
             FindFirstOp);
       }},
      {"cache.SWRWithFallback",
       [](auto& c, const Context& ctx) {
         (void)c.SWRWithFallback(
             ctx, {"a"},
             [](const Context&) -> Result<std::pair<std::string, std::string>> {
               throw OriginFault();
             },
             FindFirstOp);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.op);
    tracingtest::Recorder rec;
    // A new cache for each case starts empty, which makes every operation call its loader.
    Traced t;
    EXPECT_THROW(tc.call(*t.cache, t.f.ctx), OriginFault);
    auto started = rec.Started();
    ASSERT_EQ(started.size(), 2u);
    // Started also lists spans that were never ended, so a leaked span is caught here, where Ended
    // would merely omit it.
    for (const auto& s : started) EXPECT_TRUE(s.ended) << s.name << " left open";
    auto ended = rec.Ended();
    const auto* op = Find(ended, tc.op);
    const auto* load = Find(ended, "refreshFromOrigin");
    ASSERT_TRUE(op && load);
    EXPECT_EQ(load->parentSpanId, op->context.spanId);
  }
}

TEST(WithTracing, SensitiveKeysStayOutOfSpans) {
  tracingtest::Recorder rec;
  // Declared before the cache, which keeps a pointer to it and so must be destroyed first.
  clock::TestClock clk;
  auto inner = New<std::string, std::string>({.Fresh = 10s,
                                              .Stale = 10min,
                                              .MaxSize = 10,
                                              .Resource = "secret_keys",
                                              .Clock = &clk,
                                              .SensitiveKeys = true});
  // New returns a result, hence the dereference before the cache is moved into the decorator.
  auto traced = WithTracing(std::move(*inner));
  (void)traced->SWR(
      Context::Background(), "hash-of-a-key",
      [](const Context&) -> Result<std::string> { return std::string("v"); }, FindFirstOp);
  // Remove is the operation that writes key texts under "keys", while SWR writes "key"; together
  // they exercise both attributes.
  traced->Remove(Context::Background(), {"hash-of-a-key"});
  // The loop also covers the load span, since the key was not cached and the loader ran.
  for (const auto& s : rec.Ended()) {
    EXPECT_FALSE(s.Attr("key")) << s.name;
    EXPECT_FALSE(s.Attr("keys")) << s.name;
  }
}

}  // namespace
}  // namespace velto::cache::middleware
