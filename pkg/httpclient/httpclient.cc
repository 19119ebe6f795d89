#include "pkg/httpclient/httpclient.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "pkg/base/strings.h"

namespace velto::httpclient {
namespace {

// How long one wait on the socket may last before the loop looks again; the Context's
// callback wakes it earlier and libcurl's own timers shorten it, so this only bounds a
// missed wake-up.
constexpr int kPollIntervalMs = 1000;
// Kept alive between exchanges by one connection's multi handle.
constexpr long kConnectionsPerHandle = 1;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long Millis(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// What the callbacks of one exchange fill.
struct Transfer {
  Response response;
  size_t maxBytes = 0;
  Overflow overflow = Overflow::kFail;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string& body = t->response.body;
  if (body.size() + n <= t->maxBytes) {
    body.append(data, n);
    return n;
  }
  if (t->overflow == Overflow::kFail) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  body.append(data, t->maxBytes - body.size());
  t->response.truncated = true;
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): earlier fields were not the answer's.
    t->response.header.Clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  // Blanks around the name and the value are not theirs, nor is the line's CRLF.
  constexpr std::string_view kTrailing = " \t\r\n";
  t->response.header.Add(TrimLeft(TrimRight(line.substr(0, colon), kTrailing), kBlanks),
                         TrimLeft(TrimRight(line.substr(colon + 1), kTrailing), kBlanks));
  return n;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Only the transport's own notes: headers and data carry credentials and rows.
  if (type != CURLINFO_TEXT) return 0;
  const auto& debug = *static_cast<const std::function<void(std::string_view)>*>(user);
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) debug(text);
  return 0;
}

Failure FailureOf(CURLcode code, bool tooLarge) {
  if (tooLarge) return Failure::kTooLarge;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    default:
      return Failure::kOther;
  }
}

}  // namespace

struct Connection::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The sockets libcurl opened and has not closed yet: between exchanges, the one of the
  // kept connection, if any. libcurl gives no other way to reach a kept connection's socket
  // once its transfer has left the multi handle.
  std::vector<curl_socket_t> sockets;

  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* h = static_cast<Handles*>(user);
    curl_socket_t fd = socket(addr->family, addr->socktype, addr->protocol);
    if (fd != CURL_SOCKET_BAD) h->sockets.push_back(fd);
    return fd;
  }

  static int OnCloseSocket(void* user, curl_socket_t fd) {
    auto* h = static_cast<Handles*>(user);
    std::erase(h->sockets, fd);
    return close(fd);
  }
};

Connection::Connection(ConnectionConfig config)
    : config_(std::move(config)), handles_(std::make_unique<Handles>()) {
  GlobalInit();
  Handles& h = *handles_;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (h.easy == nullptr || h.multi == nullptr) return;
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errorBuffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Handles::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &h);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Handles::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &h);
  if (!config_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, config_.caFile.c_str());
  if (!config_.clientCertFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, config_.clientCertFile.c_str());
  }
  if (!config_.clientKeyFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY, config_.clientKeyFile.c_str());
  }
  if (!config_.userAgent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, config_.userAgent.c_str());
  }
  if (!config_.acceptEncoding.empty()) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, config_.acceptEncoding.c_str());
  }
  if (config_.maxLifetime > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_MAXLIFETIME_CONN,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(config_.maxLifetime).count()));
  }
  if (config_.debug) {
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &config_.debug);
  }
  curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, kConnectionsPerHandle);
}

Connection::~Connection() = default;

bool Connection::ok() const { return handles_->easy != nullptr && handles_->multi != nullptr; }

bool Connection::PeerClosed() const {
  const std::vector<curl_socket_t>& sockets = handles_->sockets;
  if (sockets.empty()) return false;
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  // POLLRDHUP rather than a peek for the end of the stream: a server may write before it
  // closes (a TLS close_notify, an HTTP/2 GOAWAY), and that would hide the end from a peek.
  for (curl_socket_t fd : sockets) fds.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
  if (poll(fds.data(), fds.size(), 0) <= 0) return false;
  return std::any_of(fds.begin(), fds.end(), [](const pollfd& p) {
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });
}

Result<Response> Connection::Do(const Context& ctx, const Request& req) {
  Handles& h = *handles_;
  if (!ok()) {
    return Error(std::make_shared<TransferError>(Failure::kOther, "cannot create a transfer handle",
                                                 "cannot create a transfer handle", false));
  }
  curl_slist* headers = nullptr;
  if (req.header != nullptr) {
    std::string line;
    for (const auto& [name, value] : req.header->fields()) {
      // "Name;" is curl's way of sending a field with an empty value.
      line.assign(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers,
                                                                          &curl_slist_free_all);

  Transfer transfer;
  transfer.maxBytes = req.maxResponseBytes;
  transfer.overflow = req.overflow;
  std::string url(req.url);
  CURL* easy = h.easy;
  h.errorBuffer[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // An empty body still needs a non-null pointer, or curl would read the body from stdin.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(req.timeout));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.connectTimeout));

  CURLM* multi = h.multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    return Error(std::make_shared<TransferError>(Failure::kOther, "cannot start the transfer",
                                                 "cannot start the transfer", false));
  }
  bool stopped = false;
  CURLcode result = CURLE_OK;
  {
    AfterFuncHandle wake = ctx.AfterFunc([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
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
  // Nothing of this exchange may stay referenced by the reused handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);

  if (stopped) return ctx.Err() ? ctx.Err() : Canceled();
  if (result != CURLE_OK) {
    std::string reason = curl_easy_strerror(result);
    std::string detail = h.errorBuffer[0] != '\0' ? std::string(h.errorBuffer) : reason;
    // A dial that succeeded has a connect time; a reused connection has none, but the
    // request went out over it.
    curl_off_t connectTime = 0;
    long requestBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    return Error(std::make_shared<TransferError>(FailureOf(result, transfer.tooLarge),
                                                 std::move(reason), std::move(detail),
                                                 connectTime != 0 || requestBytes > 0));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  if (config_.reapInterval > Duration::zero()) reaper_ = std::thread([this] { ReapLoop(); });
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

void Client::ReapLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_.wait_for(lock, config_.reapInterval, [this] { return stopping_; })) return;
    // The open ones keep their order: the most recently used is taken next.
    auto firstClosed = std::stable_partition(idle_.begin(), idle_.end(),
                                             [](const auto& conn) { return !conn->PeerClosed(); });
    if (firstClosed == idle_.end()) continue;
    std::vector<std::unique_ptr<Connection>> closed(std::make_move_iterator(firstClosed),
                                                    std::make_move_iterator(idle_.end()));
    idle_.erase(firstClosed, idle_.end());
    // Closing may write (a TLS close_notify); callers need not wait for it.
    lock.unlock();
    closed.clear();
    lock.lock();
  }
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (conn == nullptr) conn = std::make_unique<Connection>(config_.connection);
  Result<Response> out = conn->Do(ctx, req);
  if (conn->ok()) {
    std::lock_guard lock(mu_);
    if (idle_.size() < config_.maxIdleConnections) idle_.push_back(std::move(conn));
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      u == '-' || u == '.' || u == '_' || u == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace velto::httpclient
