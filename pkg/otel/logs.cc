/*
 * Connects the batching log processor to its exporter: batches go to Export, and shutdown empties
 * the batcher before it closes the exporter.
 */
#include "pkg/otel/logs.h"

namespace velto::otel {

BatchLogProcessor::BatchLogProcessor(std::shared_ptr<LogExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)),
      batcher_(
          options,
          [exp = exporter_](const Context& ctx, std::vector<LogRecordData>& records) {
            return exp->Export(ctx, records);
          },
          "log records") {}

Error BatchLogProcessor::Shutdown(const Context& ctx) {
  Error flushed = batcher_.Shutdown(ctx);
  // Runs even if the flush failed, so the exporter is closed either way.
  Error closed = exporter_->Shutdown(ctx);
  return errors::Join({flushed, closed});
}

}  // namespace velto::otel
