// The OTLP/HTTP transport: gzip-compressed protobuf bodies POSTed to a collector, with
// retries as OTLP asks for them.
//
//   OtlpHttpClient client(*ExporterConfigFromEnv(Signal::kTraces, ProcessEnv()));
//   Error err = client.Send(ctx, EncodeTraces(resource, spans));
//
// A send succeeds on any 2xx answer. Transport failures and the answers 429, 502, 503 and
// 504 are retried with exponential back-off (5 s at first, growing by half up to 30 s, with
// jitter; a Retry-After header of the collector is honoured), for at most one minute and
// never past ctx's deadline; other answers fail at once. Each attempt is bounded by the
// configured time-out. Cancelling ctx abandons a request at once.
//
// Errors name the URL (without user information) and the status; header values are never
// written anywhere. Sends are serialised by the client; thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/otel/logs.h"
#include "pkg/otel/metrics.h"
#include "pkg/otel/otlp_env.h"
#include "pkg/otel/trace.h"

namespace velto::otel {

struct RetryPolicy {
  bool enabled = true;
  Duration initialInterval = std::chrono::seconds(5);
  Duration maxInterval = std::chrono::seconds(30);
  Duration maxElapsed = std::chrono::minutes(1);
  double multiplier = 1.5;
  double randomization = 0.5;  // each wait is drawn from [w*(1-r), w*(1+r)]
};

// The gzip form of `data`.
std::string Gzip(std::string_view data);

class OtlpHttpClient {
 public:
  explicit OtlpHttpClient(ExporterConfig config, RetryPolicy retry = {});
  ~OtlpHttpClient();
  OtlpHttpClient(const OtlpHttpClient&) = delete;
  OtlpHttpClient& operator=(const OtlpHttpClient&) = delete;

  // Sends one export body (uncompressed protobuf), retrying as described above.
  Error Send(const Context& ctx, std::string_view body);
  // Later sends fail; idempotent.
  void Close();

  const std::string& url() const { return config_.url; }

 private:
  struct Attempt;
  Attempt Post(const Context& ctx, const std::string& gzipped);

  const ExporterConfig config_;
  const RetryPolicy retry_;
  const std::string redactedUrl_;
  std::mutex mu_;  // serialises sends
  struct Handles;
  std::unique_ptr<Handles> handles_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

// True for the answers a send tries again: 429, 502, 503 and 504.
bool RetryableStatus(long status);

// The three exporters over OTLP/HTTP. Shutdown is idempotent and makes later exports fail.
class OtlpSpanExporter : public SpanExporter {
 public:
  OtlpSpanExporter(ExporterConfig config, Resource resource, RetryPolicy retry = {});
  Error Export(const Context& ctx, std::vector<SpanData>& spans) override;
  Error Shutdown(const Context& ctx) override;

 private:
  Resource resource_;
  OtlpHttpClient client_;
};

class OtlpLogExporter : public LogExporter {
 public:
  OtlpLogExporter(ExporterConfig config, Resource resource, RetryPolicy retry = {});
  Error Export(const Context& ctx, std::vector<LogRecordData>& records) override;
  Error Shutdown(const Context& ctx) override;

 private:
  Resource resource_;
  OtlpHttpClient client_;
};

class OtlpMetricExporter : public MetricExporter {
 public:
  OtlpMetricExporter(ExporterConfig config, Resource resource, RetryPolicy retry = {});
  Error Export(const Context& ctx, const std::vector<ScopeMetrics>& metrics) override;
  Error Shutdown(const Context& ctx) override;

 private:
  Resource resource_;
  OtlpHttpClient client_;
};

}  // namespace velto::otel
