/*
 * Checks the tracing helpers end to end, first with no provider installed and then through the
 * in-memory Recorder, which installs itself on construction and uninstalls on destruction.
 * Recording tests open spans with Start, act on them, and read copies back from Ended(), whose
 * order is the order of ending, not of opening. Since the provider is process-wide, a Recorder
 * must not outlive its test.
 */
#include "pkg/otel/tracing/tracing.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::tracing {
namespace {

TEST(TracingOff, StartReturnsParentAndEmptySpan) {
  // A provider left installed by another test would make the span below record, so the no-op state
  // is asserted before anything else runs.
  ASSERT_EQ(GlobalTraceProvider(), nullptr);
  const ContextKey<int> key;
  Context parent = WithValue(Context::Background(), key, 7);
  auto [ctx, span] = Start(parent, "keys.getApiKey", {.attributes = {{"a", 1}}});
  EXPECT_EQ(*ctx.Value(key), 7);
  EXPECT_FALSE(span.IsRecording());
  EXPECT_FALSE(span.Context().IsValid());
  // Everything on an empty span is harmless.
  span.SetAttribute("k", "v");
  span.SetAttributes({{"n", 1}, {"f", 1.5}, {"b", true}});
  RecordError(span, errors::New("boom"));
  RecordErrorUnless(span, errors::New("boom"), {errors::New("other")});
  span.SetStatus(StatusCode::kError, "x");
  span.End();
  span.End();
  EXPECT_FALSE(SpanFromContext(ctx).Context().IsValid());
}

TEST(Tracing, ChildSpansShareTheTraceAndPointAtTheirParent) {
  tracingtest::Recorder recorder;
  auto [ctx1, root] = Start(Context::Background(), "root", {.kind = SpanKind::kServer});
  auto [ctx2, child] = Start(ctx1, "child");
  // ctx1 carries root, yet newRoot makes this span ignore it, hence the invalid parent id and the
  // different trace id expected below.
  auto [ctx3, other] = Start(ctx1, "fresh", {.newRoot = true});
  // The order of ending fixes the indexes below: child is spans[0], fresh is spans[1] and root is
  // spans[2], although root opened first.
  child.End();
  other.End();
  root.End();

  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "child");
  EXPECT_EQ(spans[0].tracer, "main");
  EXPECT_EQ(spans[0].context.traceId, root.Context().traceId);
  EXPECT_EQ(spans[0].parentSpanId, root.Context().spanId);
  EXPECT_EQ(spans[1].name, "fresh");
  EXPECT_FALSE(spans[1].parentSpanId.IsValid());
  EXPECT_NE(spans[1].context.traceId, root.Context().traceId);
  EXPECT_EQ(spans[2].name, "root");
  EXPECT_EQ(spans[2].kind, SpanKind::kServer);
  EXPECT_FALSE(spans[2].parentSpanId.IsValid());
  EXPECT_EQ(SpanFromContext(ctx2).Context(), child.Context());
}

TEST(Tracing, RecordErrorSetsErrorStatusWithTheErrorText) {
  tracingtest::Recorder recorder;
  auto [c1, nilSpan] = Start(Context::Background(), "nil");
  RecordError(nilSpan, Error());
  nilSpan.End();
  auto [c2, failed] = Start(Context::Background(), "failed");
  // Wrap puts its message in front of the cause, giving "dial: connection refused".
  RecordError(failed, errors::Wrap(errors::New("connection refused"), "dial"));
  failed.End();

  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status, StatusCode::kUnset);
  EXPECT_EQ(spans[1].status, StatusCode::kError);
  EXPECT_EQ(spans[1].statusDescription, "dial: connection refused");
}

TEST(Tracing, RecordErrorUnlessSkipsIgnoredErrorsEvenWhenWrapped) {
  const Error noRows = errors::New("sql: no rows in result set");
  const Error notFound = errors::New("not found");
  struct Case {
    const char* name;
    Error err;
    StatusCode want;
  } cases[] = {
      {"nil", Error(), StatusCode::kUnset},
      {"ignored itself", noRows, StatusCode::kUnset},
      {"wraps an ignored error", errors::Wrap(errors::Wrap(noRows, "query"), "load key"),
       StatusCode::kUnset},
      {"second in the list", errors::Wrap(notFound, "rpc"), StatusCode::kUnset},
      {"joined with an ignored one", errors::Join({errors::New("x"), noRows}), StatusCode::kUnset},
      {"other error", errors::Wrap(errors::New("timeout"), "query"), StatusCode::kError},
  };
  tracingtest::Recorder recorder;
  for (const auto& c : cases) {
    auto [ctx, span] = Start(Context::Background(), c.name);
    RecordErrorUnless(span, c.err, {noRows, notFound});
    span.End();
  }
  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), std::size(cases));
  // Spans are opened and ended one per loop turn, so spans[i] belongs to cases[i].
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].status, cases[i].want) << cases[i].name;
  }
  EXPECT_EQ(spans.back().statusDescription, "query: timeout");
}

TEST(Tracing, StatusRulesAndEndIsFinal) {
  tracingtest::Recorder recorder;
  auto [ctx, span] = Start(Context::Background(), "s");
  span.SetStatus(StatusCode::kError, "first");
  span.SetStatus(StatusCode::kUnset);  // ignored
  span.SetAttribute("k", "v1");
  span.SetAttribute("k", "v2");
  // An unsigned 3 is stored as int64_t, which is why Attr is compared with int64_t{3} below.
  span.SetAttribute("n", 3u);
  EXPECT_TRUE(span.IsRecording());
  span.End();
  EXPECT_FALSE(span.IsRecording());
  span.SetAttribute("late", true);
  // kError is not final, so on an open span this kOk would replace it; the kError expected below
  // shows that End froze the status.
  span.SetStatus(StatusCode::kOk);
  span.End();

  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, StatusCode::kError);
  EXPECT_EQ(spans[0].statusDescription, "first");
  ASSERT_EQ(spans[0].attributes.size(), 2u);
  EXPECT_EQ(spans[0].Attr("k"), AttributeValue("v2"));
  EXPECT_EQ(spans[0].Attr("n"), AttributeValue(int64_t{3}));
  EXPECT_FALSE(spans[0].Attr("late").has_value());
}

TEST(Tracing, ReplacingTheProviderKeepsOpenSpansValid) {
  auto recorder = std::make_unique<tracingtest::Recorder>();
  auto [ctx, span] = Start(Context::Background(), "open");
  // Destroys the Recorder while its span is open. The span shares ownership of the recorded state,
  // so the calls below still write to live memory.
  recorder.reset();  // back to the no-op provider
  EXPECT_EQ(GlobalTraceProvider(), nullptr);
  span.SetAttribute("still", "fine");
  span.End();
  // ctx still carries the old span's ids, but whether a new span records depends on the provider
  // installed now.
  auto [ctx2, off] = Start(ctx, "after");
  EXPECT_FALSE(off.IsRecording());
}

TEST(Tracing, ConcurrentStartsFromManyThreads) {
  tracingtest::Recorder recorder;
  constexpr int kThreads = 4, kSpans = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kSpans; ++i) {
        auto [ctx, span] = Start(Context::Background(), "work");
        span.SetAttribute("i", i);
        span.End();
      }
    });
  }
  // All threads must finish before counting; 4 threads times 200 spans gives 800, so a lost or
  // doubled record changes the total.
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorder.Ended().size(), size_t{kThreads * kSpans});
}

}  // namespace
}  // namespace velto::tracing
