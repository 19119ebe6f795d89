#include "pkg/otel/otlp_http.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "pkg/otel/otlp_encode.h"
#include "pkg/otel/report.h"

namespace velto::otel {
namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(50);
constexpr int kGzipLevel = 6;
constexpr char kUserAgent[] = "velto-otlp/1";

void CurlGlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool Retryable(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  constexpr size_t kMaxResponse = 64 * 1024;  // responses are tiny; never keep more
  size_t len = size * n;
  if (out->size() < kMaxResponse) out->append(data, std::min(len, kMaxResponse - out->size()));
  return len;
}

// Seconds of a Retry-After header given as a number (the date form is not used by collectors).
size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  auto* retryAfter = static_cast<std::optional<Duration>*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) {
        match = false;
        break;
      }
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      int64_t secs = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (ec == std::errc() && secs >= 0) *retryAfter = std::chrono::seconds(secs);
    }
  }
  return size * n;
}

double Jitter(double randomization) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> d(1 - randomization, 1 + randomization);
  return d(rng);
}

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Panic("deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) Panic("gzip: deflate did not finish");
  return out;
}

struct OtlpHttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct OtlpHttpClient::Attempt {
  long status = 0;  // 0: no answer
  Error err;        // transport failure or cancellation; nil when an answer came
  bool cancelled = false;
  std::optional<Duration> retryAfter;
  std::string body;
};

OtlpHttpClient::OtlpHttpClient(ExporterConfig config, RetryPolicy retry)
    : config_(std::move(config)),
      retry_(retry),
      redactedUrl_(RedactUrl(config_.url)),
      handles_(std::make_unique<Handles>()) {
  CurlGlobalInit();
  handles_->headers = curl_slist_append(handles_->headers, "Content-Type: application/x-protobuf");
  handles_->headers = curl_slist_append(handles_->headers, "Content-Encoding: gzip");
  handles_->headers = curl_slist_append(handles_->headers, "Expect:");
  for (const auto& [k, v] : config_.headers) {
    handles_->headers = curl_slist_append(handles_->headers, (k + ": " + v).c_str());
  }
}

OtlpHttpClient::~OtlpHttpClient() = default;

void OtlpHttpClient::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  handles_.reset();
}

OtlpHttpClient::Attempt OtlpHttpClient::Post(const Context& ctx, const std::string& gzipped) {
  Attempt a;
  Handles& h = *handles_;
  if (!h.easy) h.easy = curl_easy_init();
  if (!h.multi) h.multi = curl_multi_init();
  if (!h.easy || !h.multi) {
    a.err = errors::New("failed to send to " + redactedUrl_ + ": cannot create an HTTP client");
    return a;
  }
  CURL* e = h.easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, config_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, gzipped.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(gzipped.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a.retryAfter);
  if (!config_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, config_.caFile.c_str());
  if (!config_.clientCertFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, config_.clientCertFile.c_str());
  }
  if (!config_.clientKeyFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY, config_.clientKeyFile.c_str());
  }
  Duration timeout = config_.timeout;
  bool deadlineBound = false;  // the attempt's time-out is the caller's deadline
  if (auto deadline = ctx.Deadline()) {
    Duration left = *deadline - std::chrono::steady_clock::now();
    if (left < timeout) {
      timeout = left;
      deadlineBound = true;
    }
  }
  auto timeoutMs =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));

  curl_multi_add_handle(h.multi, e);
  int running = 1;
  CURLcode result = CURLE_OK;
  while (true) {
    curl_multi_perform(h.multi, &running);
    if (running == 0) break;
    if (ctx.Done()) {
      a.cancelled = true;
      break;
    }
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
  }
  if (!a.cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(h.multi, e);
  if (a.cancelled) {
    a.err = errors::Wrap(ctx.Err(), "failed to send to " + redactedUrl_);
    return a;
  }
  if (result == CURLE_OPERATION_TIMEDOUT && (ctx.Done() || deadlineBound)) {
    // The attempt ran into the caller's deadline rather than our own time-out. curl's timer
    // may fire a moment before the context's own, so a deadline-bound time-out counts too.
    a.cancelled = true;
    Error cause = ctx.Err() ? ctx.Err() : DeadlineExceeded();
    a.err = errors::Wrap(cause, "failed to send to " + redactedUrl_);
    return a;
  }
  if (result != CURLE_OK) {
    a.err = errors::New("failed to send to " + redactedUrl_ + ": " + curl_easy_strerror(result));
    return a;
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

Error OtlpHttpClient::Send(const Context& ctx, std::string_view body) {
  const std::string gzipped = Gzip(body);
  std::lock_guard lock(mu_);
  if (closed_) return errors::New("exporter is shut down");
  const auto start = std::chrono::steady_clock::now();
  double interval = std::chrono::duration<double>(retry_.initialInterval).count();
  for (;;) {
    Attempt a = Post(ctx, gzipped);
    Error err = a.err;
    if (!err && a.status >= 200 && a.status < 300) {
      auto ps = DecodeExportResponse(a.body);
      if (ps.ok() && (ps->rejected > 0 || !ps->message.empty())) {
        ReportError(errors::New("collector at " + redactedUrl_ + " rejected " +
                                std::to_string(ps->rejected) + " items: " + ps->message));
      }
      return Error();
    }
    if (a.cancelled) return err;
    if (!err) {
      err =
          errors::New("failed to send to " + redactedUrl_ + ": status " + std::to_string(a.status));
      if (!Retryable(a.status)) return err;
    }
    if (!retry_.enabled) return err;
    Duration wait = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(interval * Jitter(retry_.randomization)));
    if (a.retryAfter && (a.status == 429 || a.status == 503)) wait = *a.retryAfter;
    if (std::chrono::steady_clock::now() - start + wait > retry_.maxElapsed) {
      return errors::Wrap(err, "giving up after retries");
    }
    if (auto deadline = ctx.Deadline();
        deadline && std::chrono::steady_clock::now() + wait > *deadline) {
      return errors::Wrap(err, "no time left to retry");
    }
    if (ctx.WaitFor(wait)) return errors::Wrap(ctx.Err(), err.Text());
    interval = std::min(interval * retry_.multiplier,
                        std::chrono::duration<double>(retry_.maxInterval).count());
  }
}

OtlpSpanExporter::OtlpSpanExporter(ExporterConfig config, Resource resource, RetryPolicy retry)
    : resource_(std::move(resource)), client_(std::move(config), retry) {}

Error OtlpSpanExporter::Export(const Context& ctx, std::vector<SpanData>& spans) {
  if (spans.empty()) return Error();
  return client_.Send(ctx, EncodeTraces(resource_, spans));
}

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

Error OtlpMetricExporter::Export(const Context& ctx, const std::vector<ScopeMetrics>& metrics) {
  return client_.Send(ctx, EncodeMetrics(resource_, metrics));
}

Error OtlpMetricExporter::Shutdown(const Context&) {
  client_.Close();
  return Error();
}

}  // namespace velto::otel
