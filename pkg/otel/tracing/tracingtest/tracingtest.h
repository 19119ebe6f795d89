// tracingtest: an in-memory tracer provider for tests that check the spans their code opens.
//
//   tracingtest::Recorder recorder;  // installs itself as the process-wide provider
//   RunQuery(ctx);
//   auto spans = recorder.Ended();
//   ASSERT_EQ(spans.size(), 1u);
//   EXPECT_EQ(spans[0].name, "ExecContext");
//   EXPECT_EQ(spans[0].status, tracing::StatusCode::kError);
//
// Every span is sampled and recorded; ids are sequential, so tests can compare parents.
// The destructor restores the no-op provider. Only one Recorder may live at a time (the
// provider is process-wide). Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/otel/tracing/tracing.h"

namespace velto::tracingtest {

// A finished (or still open) span as the code under test left it.
struct RecordedSpan {
  std::string tracer;  // instrumentation scope, "main" for tracing::Start
  std::string name;
  tracing::SpanContext context;
  tracing::SpanId parentSpanId;  // invalid for a root span
  tracing::SpanKind kind = tracing::SpanKind::kInternal;
  std::vector<tracing::Attribute>
      attributes;  // in the order set; a repeated key keeps its first place
  tracing::StatusCode status = tracing::StatusCode::kUnset;
  std::string statusDescription;
  bool ended = false;

  // The value set under `key`, if any.
  std::optional<tracing::AttributeValue> Attr(std::string_view key) const;
};

class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Spans that ended, in the order they ended.
  std::vector<RecordedSpan> Ended() const;
  // Every span started, in start order, ended or not.
  std::vector<RecordedSpan> Started() const;
  void Reset();

  class Provider;

 private:
  std::shared_ptr<Provider> provider_;
};

}  // namespace velto::tracingtest
