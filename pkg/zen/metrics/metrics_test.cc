/*
 * Checks the text exposition of the HTTP metrics. The test installs a fresh registry, records a
 * few requests through the shared metric vectors, then takes one snapshot of the text and searches
 * it for help lines, samples and bucket bounds. The registry is installed before the first record,
 * since a vector appears in it only from its first use.
 */
#include "pkg/zen/metrics/metrics.h"

#include <gtest/gtest.h>

namespace velto::zen::metrics {
namespace {

bool Has(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

TEST(HTTPMetrics, ExpositionText) {
  auto registry = std::make_shared<lazy::Registry>();
  lazy::SetRegistry(registry);
  EXPECT_FALSE(Has(registry->Text(), "velto_http_"));  // nothing before first use

  HTTPRequestBodySize.WithLabelValues("POST", "/v1/deploy.getDeployment", "400").Observe(120);
  HTTPRequestTotal.WithLabelValues("POST", "/v1/deploy.getDeployment", "400").Increment();
  HTTPRequestLatency.WithLabelValues("POST", "/v1/deploy.getDeployment", "400").Observe(0.003);
  HTTPRequestTotal.WithLabelValues("GET", "/v1/liveness", "200").Increment();

  const std::string text = registry->Text();
  EXPECT_TRUE(Has(text,
                  "# HELP velto_http_requests_total Total number of HTTP requests processed.\n"
                  "# TYPE velto_http_requests_total counter\n"));
  EXPECT_TRUE(Has(
      text,
      R"(velto_http_requests_total{method="POST",path="/v1/deploy.getDeployment",status="400"} 1)"));
  EXPECT_TRUE(
      Has(text, R"(velto_http_requests_total{method="GET",path="/v1/liveness",status="200"} 1)"));
  EXPECT_TRUE(Has(text,
                  "# HELP velto_http_request_latency_seconds Histogram of HTTP request "
                  "latencies in seconds.\n# TYPE velto_http_request_latency_seconds histogram"));
  EXPECT_TRUE(Has(text,
                  "# HELP velto_http_request_body_size_bytes Histogram of HTTP request body "
                  "sizes in bytes.\n# TYPE velto_http_request_body_size_bytes histogram"));

  // Every bucket bound, and no other.
  auto bounds = [&](std::string_view family) {
    std::vector<std::string> out;
    // Including "_bucket{" in the prefix leaves out the help, type, sum and count lines of the
    // same family.
    std::string prefix = std::string(family) + "_bucket{";
    for (size_t pos = text.find(prefix); pos != std::string::npos;
         pos = text.find(prefix, pos + 1)) {
      // The 4 skips the characters le=" so that the copy starts at the bound and stops before the
      // closing quote.
      size_t le = text.find("le=\"", pos) + 4;
      out.push_back(text.substr(le, text.find('"', le) - le));
    }
    return out;
  };
  // Each histogram has samples for one label set; a second set would list the bounds again and
  // fail these comparisons.
  EXPECT_EQ(
      bounds("velto_http_request_latency_seconds"),
      (std::vector<std::string>{"0.001", "0.002", "0.005", "0.01", "0.02", "0.05", "0.1", "0.2",
                                "0.3", "0.4", "0.5", "0.75", "1", "2", "3", "5", "10", "+Inf"}));
  EXPECT_EQ(bounds("velto_http_request_body_size_bytes"),
            (std::vector<std::string>{"100", "1024", "4096", "16384", "65536", "262144", "1048576",
                                      "4194304", "16777216", "67108864", "+Inf"}));
  // Buckets are cumulative: 0.003 seconds is over 0.002 but within 0.005, so this one holds 1.
  EXPECT_TRUE(Has(
      text,
      R"(velto_http_request_latency_seconds_bucket{method="POST",path="/v1/deploy.getDeployment",status="400",le="0.005"} 1)"));
  // 120 bytes is over 100, so the first bucket stays at 0.
  EXPECT_TRUE(Has(
      text,
      R"(velto_http_request_body_size_bytes_bucket{method="POST",path="/v1/deploy.getDeployment",status="400",le="100"} 0)"));

  // The error counter was not used above, so even its help line is absent.
  EXPECT_FALSE(Has(text, "velto_http_requests_errors_total"));
}

}  // namespace
}  // namespace velto::zen::metrics
