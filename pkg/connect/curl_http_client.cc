// The libcurl transport. Each call borrows a "slot" (an easy handle inside its own multi
// handle) from a pool. The multi handle keeps the slot's connection alive between calls,
// so a slot is a reusable connection; the multi interface lets a call wait on its socket
// and, through curl_multi_wakeup from a Context callback, end at once when the caller's
// Context ends, instead of polling for it.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/connect/http_client.h"

namespace velto::connect {
namespace {

// How long one wait on the sockets may last before the loop looks again; the Context's
// callback wakes it earlier, so this only bounds a missed wake-up.
constexpr int kPollIntervalMs = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Slot() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) return;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return easy != nullptr && multi != nullptr; }
};

// What the callbacks of one transfer fill.
struct Transfer {
  HTTPResponse response;
  size_t maxBytes = 0;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): earlier headers were not the answer's.
    t->response.header = Header();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  // Blanks around the name and the value are not theirs, nor is the line's CRLF.
  constexpr std::string_view kTrailing = " \t\r\n";
  t->response.header.Add(
      TrimLeft(TrimRight(line.substr(0, colon), kTrailing), kBlanks),
      std::string(TrimLeft(TrimRight(line.substr(colon + 1), kTrailing), kBlanks)));
  return n;
}

class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(HTTPClientConfig config) : config_(config) { GlobalInit(); }
  ~CurlHTTPClient() override = default;

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override;

 private:
  std::unique_ptr<Slot> Acquire();
  void Release(std::unique_ptr<Slot> slot);

  HTTPClientConfig config_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // guarded by mu_
};

std::unique_ptr<Slot> CurlHTTPClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  return std::make_unique<Slot>();
}

void CurlHTTPClient::Release(std::unique_ptr<Slot> slot) {
  std::lock_guard lock(mu_);
  if (idle_.size() < config_.maxIdleConnections) idle_.push_back(std::move(slot));
}

Result<HTTPResponse> CurlHTTPClient::Do(const Context& ctx, const HTTPRequest& req) {
  std::unique_ptr<Slot> slot = Acquire();
  if (!slot->ok()) return errors::New("curl: cannot create a transfer handle");

  curl_slist* headers = nullptr;
  if (req.header != nullptr) {
    for (const auto& [name, value] : req.header->fields()) {
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers,
                                                                          &curl_slist_free_all);

  Transfer transfer;
  transfer.maxBytes = req.maxResponseBytes;
  std::string url(req.url);
  CURL* easy = slot->easy;
  slot->errorBuffer[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // An empty body still needs a non-null pointer, or curl would read the body from stdin.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);

  CURLM* multi = slot->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return errors::New("curl: cannot start the transfer");
  }
  bool stopped = false;
  CURLcode result = CURLE_OK;
  {
    AfterFuncHandle wake = ctx.AfterFunc([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        stopped = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
    }
    wake.Stop();
  }
  curl_multi_remove_handle(multi, easy);
  // Nothing of this call may stay referenced by the pooled handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);

  if (stopped) {
    Release(std::move(slot));
    return ctx.Err() ? ctx.Err() : Canceled();
  }
  if (result != CURLE_OK) {
    std::string text =
        slot->errorBuffer[0] != '\0' ? slot->errorBuffer : curl_easy_strerror(result);
    Release(std::move(slot));
    if (transfer.tooLarge) {
      return errors::Wrap(ErrResponseTooLarge(),
                          "answer longer than " + std::to_string(req.maxResponseBytes) + " bytes");
    }
    return errors::New("curl: " + text);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  Release(std::move(slot));
  return std::move(transfer.response);
}

}  // namespace

const Error& ErrResponseTooLarge() {
  static const Error err = errors::New("response too large");
  return err;
}

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientConfig config) {
  return std::make_shared<CurlHTTPClient>(config);
}

}  // namespace velto::connect
