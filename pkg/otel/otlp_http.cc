/*
 * Compresses an encoded export and posts it to the collector, trying again until it succeeds,
 * fails for good or runs out of time. An exporter encodes its batch together with its resource and
 * hands the bytes to Send, which compresses them once, takes the mutex and loops over Post. Post
 * makes a single request and describes the outcome as an Attempt; whether to retry is decided in
 * Send alone. The connection and the prepared header live in handles_, which Close drops under the
 * same mutex, so closed_ has to be checked before Post uses them.
 */
#include "pkg/otel/otlp_http.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>

#include "pkg/base/parse.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/otel/otlp_encode.h"
#include "pkg/otel/report.h"

namespace velto::otel {
namespace {

constexpr int kGzipLevel = 6;
constexpr char kUserAgent[] = "velto-otlp/1";
// Answers are tiny; more than this is never kept.
constexpr size_t kMaxResponseBytes = 64 * 1024;

// A collector's Retry-After is cut to a day: any wait past the retry budget (a minute)
// gives up all the same, and the cut keeps the time arithmetic from overflowing.
constexpr uint64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

// Seconds of a Retry-After field given as digits alone (the date form is not used by
// collectors); the last such field counts.
std::optional<Duration> RetryAfter(const httpclient::Header& header) {
  std::optional<Duration> out;
  for (std::string_view v : header.Values("Retry-After")) {
    uint64_t secs = 0;
    const ParseOutcome o = ParseUint(v, secs);
    // An unreadable field is passed over and leaves an earlier value standing: "120" followed by
    // "soon" gives 120 seconds.
    if (o == ParseOutcome::kSyntax) continue;
    // A number too large for 64 bits is still a valid request to wait long, so it counts as the
    // cap.
    if (o == ParseOutcome::kRange) secs = kMaxRetryAfterSeconds;
    out = std::chrono::seconds(std::min(secs, kMaxRetryAfterSeconds));
  }
  return out;
}

// A random factor around 1. With a randomization of 0.5 it lies between 0.5 and 1.5, which turns a
// 5 s interval into a wait of 2.5 to 7.5 s and spreads out clients that failed together. The
// generator is thread-local, so it is seeded once per thread and needs no lock.
double Jitter(double randomization) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> d(1 - randomization, 1 + randomization);
  return d(rng);
}

}  // namespace

bool RetryableStatus(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, as the Content-Encoding header promises. 15 is the largest window and 8 the default
  // memory level.
  if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Panic("deflateInit2 failed");
  }
  std::string out;
  // Sized for the worst case up front, so that one deflate call with Z_FINISH can complete the
  // stream without a loop that grows the buffer.
  out.resize(deflateBound(&zs, data.size()) + 32);
  // The cast is needed because next_in is not a const pointer by default; deflate does not write
  // to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) Panic("gzip: deflate did not finish");
  return out;
}

// What a send needs besides the configuration. The connection is made at the first Post and reused
// while it reports ok; the header is filled once in the constructor.
struct OtlpHttpClient::Handles {
  std::unique_ptr<httpclient::Connection> conn;
  httpclient::Header header;  // sent with every request
};

// The outcome of one request. Either status is set and err is nil, or err is set and status stays
// 0; cancelled is set only along with err and tells Send not to retry.
struct OtlpHttpClient::Attempt {
  long status = 0;  // 0: no answer
  Error err;        // transport failure or cancellation; nil when an answer came
  bool cancelled = false;
  std::optional<Duration> retryAfter;
  std::string body;
};

// redactedUrl_ is computed from config_, not from the moved-from parameter, so config_ has to stay
// declared before it in the class.
OtlpHttpClient::OtlpHttpClient(ExporterConfig config, RetryPolicy retry)
    : config_(std::move(config)),
      retry_(retry),
      redactedUrl_(RedactUrl(config_.url)),
      handles_(std::make_unique<Handles>()) {
  httpclient::Header& h = handles_->header;
  h.AddCanonical("Content-Type", "application/x-protobuf");
  h.AddCanonical("Content-Encoding", "gzip");
  for (const auto& [k, v] : config_.headers) {
    // A field without a value is not sent at all.
    if (!Trim(v, kBlanks).empty()) h.AddCanonical(k, v);
  }
}

// Defined here because destroying the unique_ptr needs the complete Handles type, which the header
// only declares.
OtlpHttpClient::~OtlpHttpClient() = default;

// Send holds mu_ through its retries, so this waits for a running send to end. A second call finds
// handles_ already null and changes nothing.
void OtlpHttpClient::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  handles_.reset();
}

// Makes one request. The caller must hold mu_ and have checked closed_, since handles_ is
// dereferenced without a test.
OtlpHttpClient::Attempt OtlpHttpClient::Post(const Context& ctx, const std::string& gzipped) {
  Attempt a;
  Handles& h = *handles_;
  if (h.conn == nullptr || !h.conn->ok()) {
    h.conn = std::make_unique<httpclient::Connection>(
        httpclient::ConnectionConfig{.caFile = config_.caFile,
                                     .clientCertFile = config_.clientCertFile,
                                     .clientKeyFile = config_.clientKeyFile,
                                     .userAgent = kUserAgent});
  }
  if (!h.conn->ok()) {
    a.err = errors::New("failed to send to " + redactedUrl_ + ": cannot create an HTTP client");
    return a;
  }
  Duration timeout = config_.timeout;
  bool deadlineBound = false;  // the attempt's time-out is the caller's deadline
  // The shorter of the configured time-out and the time left applies. With 10 s configured and 3 s
  // left, the attempt gets 3 s and deadlineBound is set.
  if (auto deadline = ctx.Deadline()) {
    Duration left = *deadline - std::chrono::steady_clock::now();
    if (left < timeout) {
      timeout = left;
      deadlineBound = true;
    }
  }
  // The time left can be zero or negative once the deadline has passed; the floor keeps the
  // time-out positive.
  timeout = std::max<Duration>(timeout, std::chrono::milliseconds(1));

  Result<httpclient::Response> r = h.conn->Do(ctx, {.url = config_.url,
                                                    .header = &h.header,
                                                    .body = gzipped,
                                                    .maxResponseBytes = kMaxResponseBytes,
                                                    .overflow = httpclient::Overflow::kTruncate,
                                                    .timeout = timeout});
  if (!r.ok()) {
    const auto* failed = errors::As<httpclient::TransferError>(r.error());
    if (failed == nullptr) {  // the Context ended
      a.cancelled = true;
      a.err = errors::Wrap(r.error(), "failed to send to " + redactedUrl_);
      return a;
    }
    if (failed->failure == httpclient::Failure::kTimedOut && (ctx.Done() || deadlineBound)) {
      // The attempt ran into the caller's deadline rather than our own time-out. curl's timer
      // may fire a moment before the context's own, so a deadline-bound time-out counts too.
      a.cancelled = true;
      // When the transfer's timer fired first, the context has no error yet, so the deadline error
      // is supplied here.
      Error cause = ctx.Err() ? ctx.Err() : DeadlineExceeded();
      a.err = errors::Wrap(cause, "failed to send to " + redactedUrl_);
      return a;
    }
    a.err = errors::New("failed to send to " + redactedUrl_ + ": " + failed->reason);
    return a;
  }
  // An answer with any status, a 500 included, leaves err nil; Send judges the status.
  a.status = r->status;
  a.retryAfter = RetryAfter(r->header);
  a.body = std::move(r->body);
  return a;
}

Error OtlpHttpClient::Send(const Context& ctx, std::string_view body) {
  // Compressed before the lock is taken, so other senders are not held up by it, and reused
  // unchanged by all attempts.
  const std::string gzipped = Gzip(body);
  std::lock_guard lock(mu_);
  if (closed_) return errors::New("exporter is shut down");
  const auto start = std::chrono::steady_clock::now();
  double interval = std::chrono::duration<double>(retry_.initialInterval).count();
  for (;;) {
    Attempt a = Post(ctx, gzipped);
    Error err = a.err;
    if (!err && a.status >= 200 && a.status < 300) {
      // A 2xx answer ends the send even if the collector refused some items: they are reported,
      // not returned as an error, so the batch is not sent again. A body that cannot be decoded
      // also counts as success.
      auto ps = DecodeExportResponse(a.body);
      if (ps.ok() && (ps->rejected > 0 || !ps->message.empty())) {
        ReportError(errors::New("collector at " + redactedUrl_ + " rejected " +
                                std::to_string(ps->rejected) + " items: " + ps->message));
      }
      return Error();
    }
    // Tested before the retry rules, because a cancelled attempt also carries an error that would
    // otherwise look like a transport failure.
    if (a.cancelled) return err;
    if (!err) {
      err =
          errors::New("failed to send to " + redactedUrl_ + ": status " + std::to_string(a.status));
      if (!RetryableStatus(a.status)) return err;
    }
    if (!retry_.enabled) return err;
    Duration wait = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(interval * Jitter(retry_.randomization)));
    // The collector's own wait replaces the computed one, without jitter. On a 502 or 504 the
    // field is ignored.
    if (a.retryAfter && (a.status == 429 || a.status == 503)) wait = *a.retryAfter;
    // The coming wait counts too: 50 s after the start, a wait of 20 s exceeds the one-minute
    // default, so the send gives up now instead of sleeping first.
    if (std::chrono::steady_clock::now() - start + wait > retry_.maxElapsed) {
      return errors::Wrap(err, "giving up after retries");
    }
    if (auto deadline = ctx.Deadline();
        deadline && std::chrono::steady_clock::now() + wait > *deadline) {
      return errors::Wrap(err, "no time left to retry");
    }
    // True means the context ended during the wait. The returned error then carries both the
    // context's cause and the text of the last failure.
    if (ctx.WaitFor(wait)) return errors::Wrap(ctx.Err(), err.Text());
    // With the defaults the base intervals are 5, 7.5, 11.25 s and so on up to 30 s. Jitter is
    // applied to each wait but not carried into the next interval.
    interval = std::min(interval * retry_.multiplier,
                        std::chrono::duration<double>(retry_.maxInterval).count());
  }
}

OtlpSpanExporter::OtlpSpanExporter(ExporterConfig config, Resource resource, RetryPolicy retry)
    : resource_(std::move(resource)), client_(std::move(config), retry) {}

Error OtlpSpanExporter::Export(const Context& ctx, std::vector<SpanData>& spans) {
  // An empty batch makes no request and succeeds, even after Shutdown.
  if (spans.empty()) return Error();
  return client_.Send(ctx, EncodeTraces(resource_, spans));
}

// Batches are not buffered here, so there is nothing to flush and the context is not needed.
Error OtlpSpanExporter::Shutdown(const Context&) {
  client_.Close();
  return Error();
}

OtlpLogExporter::OtlpLogExporter(ExporterConfig config, Resource resource, RetryPolicy retry)
    : resource_(std::move(resource)), client_(std::move(config), retry) {}

Error OtlpLogExporter::Export(const Context& ctx, std::vector<LogRecordData>& records) {
  if (records.empty()) return Error();
  return client_.Send(ctx, EncodeLogs(resource_, records));
}

Error OtlpLogExporter::Shutdown(const Context&) {
  client_.Close();
  return Error();
}

OtlpMetricExporter::OtlpMetricExporter(ExporterConfig config, Resource resource, RetryPolicy retry)
    : resource_(std::move(resource)), client_(std::move(config), retry) {}

// There is no check for an empty list here, unlike for spans and logs: the encoded resource is
// sent even without metrics.
Error OtlpMetricExporter::Export(const Context& ctx, const std::vector<ScopeMetrics>& metrics) {
  return client_.Send(ctx, EncodeMetrics(resource_, metrics));
}

Error OtlpMetricExporter::Shutdown(const Context&) {
  client_.Close();
  return Error();
}

}  // namespace velto::otel
