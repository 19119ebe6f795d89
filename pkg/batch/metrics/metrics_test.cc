/*
 * Records one sample in each batch and buffer family, then renders the registry as text and looks
 * for the expected lines. The recording calls must come first, since the page is taken once and
 * searched afterwards. Values are exact, so another test that records the same label values in the
 * same registry would change the counts.
 */
#include "pkg/batch/metrics/metrics.h"

#include <gtest/gtest.h>

#include "pkg/buffer/metrics/metrics.h"

namespace velto {
namespace {

// The families are only declared by this service; this checks their exposed names and
// labels once they are used.
TEST(BatchAndBufferMetrics, NamesAndLabels) {
  batch::metrics::BatchSizeDistribution.WithLabelValues("inserts", "size").Observe(7);
  batch::metrics::BatchOperationsTotal.WithLabelValues("inserts", "size", "success").Increment();
  batch::metrics::BatchItemsProcessedTotal.WithLabelValues("inserts").Increment(7);
  batch::metrics::BatchItemsProcessedErrorsTotal.WithLabelValues("inserts").Increment();
  buffer::metrics::BufferState.WithLabelValues("requests", "buffered").Increment();
  // The gauge holds a fraction despite its name: 0.5 stands for half full.
  buffer::metrics::BufferSize.WithLabelValues("requests", "false").Set(0.5);
  buffer::metrics::BufferErrorsTotal.WithLabelValues("requests", "dropped").Increment();
  std::string page = lazy::GetRegistry().Text();
  // Labels come out sorted by name, not in declared order: the values "inserts", "size", "success"
  // for name, trigger, status are printed as name, status, trigger. The observed 7 is looked up in
  // le="10", the first bound that is not below it.
  for (const char* line : {
           "velto_batch_size_distribution_bucket{name=\"inserts\",trigger=\"size\",le=\"10\"} 1",
           "velto_batch_operations_total{name=\"inserts\",status=\"success\",trigger=\"size\"} 1",
           "velto_batch_items_processed_total{name=\"inserts\"} 7",
           "velto_batch_items_processed_errors_total{name=\"inserts\"} 1",
           "velto_buffer_state_total{name=\"requests\",state=\"buffered\"} 1",
           "velto_buffer_size_percentage{drop=\"false\",name=\"requests\"} 0.5",
           "velto_buffer_errors_total{name=\"requests\",state=\"dropped\"} 1",
           "# HELP velto_batch_size_distribution Distribution of batch sizes when flushed",
           "# HELP velto_buffer_size_percentage Percentage of buffered fill capacity between 0.0 "
           "and 1.0",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  }
}

}  // namespace
}  // namespace velto
