/*
 * Wraps a handler in a tracing span and, once it has returned, records body size, count and
 * latency under one set of labels. The inner steps get the span's context, and the handler's error
 * is passed on unchanged.
 */
#include <charconv>
#include <chrono>
#include <string_view>

#include "pkg/otel/tracing/tracing.h"
#include "pkg/zen/metrics/metrics.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/session.h"

namespace velto::zen {

Middleware WithObservability() {
  return [](HandleFunc next) -> HandleFunc {
    return [next = std::move(next)](const Context& ctx, Session& s) -> Error {
      const auto& r = s.Request();
      auto [spanCtx, span] = tracing::Start(ctx, r.Pattern);
      span.SetAttribute("request_id", s.RequestID());
      // The destructor ends the span on a normal return and also when next throws; after a throw
      // no error has been recorded on it.
      struct EndSpan {
        const tracing::Span& span;
        ~EndSpan() { span.End(); }
      } endSpan{span};

      const auto start = std::chrono::steady_clock::now();
      Error err = next(spanCtx, s);
      const bool lost = s.AnswerLost();
      // The handler's own error wins; the delivery error is used only when it returned none.
      tracing::RecordError(span, lost && !err ? ErrAnswerNotDelivered() : err);

      // Only requests that returned normally are measured; a panic skips this.
      char statusBuf[16];
      // For a delivered answer the view points into statusBuf, which therefore has to outlive the
      // uses of labels.
      const std::string_view status =
          lost
              ? kAnswerLostStatus
              : std::string_view(
                    statusBuf,
                    std::to_chars(statusBuf, statusBuf + sizeof statusBuf, s.ResponseStatus()).ptr -
                        statusBuf);
      const lazy::LabelValues<3> labels(r.Method, r.Path(), status);
      metrics::HTTPRequestBodySize.WithLabelValues(labels).Observe(
          static_cast<double>(s.RequestBody().size()));
      metrics::HTTPRequestTotal.WithLabelValues(labels).Increment();
      metrics::HTTPRequestLatency.WithLabelValues(labels).Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return err;
    };
  };
}

}  // namespace velto::zen
