#include "pkg/clickhouse/conn.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "pkg/clickhouse/exception.h"

namespace velto::clickhouse {
namespace {

constexpr std::string_view kFormat = "TabSeparatedWithNamesAndTypes";
constexpr std::string_view kPingQuery = "SELECT 1";
// How much of an unexpected answer an error text quotes.
constexpr size_t kMaxQuotedBody = 512;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Escape(CURL* easy, std::string_view s) {
  char* e = curl_easy_escape(easy, s.data(), static_cast<int>(s.size()));
  std::string out = e != nullptr ? e : "";
  curl_free(e);
  return out;
}

// Walks a statement and hands every "?" outside literals, quoted identifiers and comments
// to `onPlaceholder`; everything else to `onText`.
template <class Text, class Placeholder>
void Lex(std::string_view q, Text onText, Placeholder onPlaceholder) {
  size_t start = 0;
  size_t i = 0;
  auto skipQuoted = [&](char quote) {
    for (++i; i < q.size(); ++i) {
      if (q[i] == '\\') {
        ++i;
      } else if (q[i] == quote) {
        if (i + 1 < q.size() && q[i + 1] == quote) {
          ++i;  // doubled quote
        } else {
          ++i;
          return;
        }
      }
    }
  };
  while (i < q.size()) {
    char c = q[i];
    if (c == '\'' || c == '"' || c == '`') {
      skipQuoted(c);
    } else if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      size_t nl = q.find('\n', i);
      i = nl == std::string_view::npos ? q.size() : nl;
    } else if (c == '/' && i + 1 < q.size() && q[i + 1] == '*') {
      size_t end = q.find("*/", i + 2);
      i = end == std::string_view::npos ? q.size() : end + 2;
    } else if (c == '?') {
      onText(q.substr(start, i - start));
      onPlaceholder();
      start = ++i;
    } else {
      ++i;
    }
  }
  onText(q.substr(start));
}

std::string Quote(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  return std::string(body.substr(0, kMaxQuotedBody)) + "...";
}

}  // namespace

struct Conn::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
};

Result<std::vector<Value>> Rows::Scan(size_t i) const {
  const auto& fields = rows_.at(i);
  std::vector<Value> out;
  out.reserve(fields.size());
  for (size_t c = 0; c < fields.size(); ++c) {
    auto v = ParseField(types_[c], fields[c]);
    if (!v.ok()) return errors::Wrap(v.error(), "column " + columns_[c]);
    out.push_back(std::move(*v));
  }
  return out;
}

Result<Rows> ParseRows(std::string_view body) {
  auto splitFields = [](std::string_view line) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      fields.emplace_back(line.substr(start, tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    return fields;
  };
  auto nextLine = [&body](std::string_view& line) {
    if (body.empty()) return false;
    size_t nl = body.find('\n');
    if (nl == std::string_view::npos) {
      line = body;
      body = {};
    } else {
      line = body.substr(0, nl);
      body.remove_prefix(nl + 1);
    }
    return true;
  };
  std::string_view whole = body;
  std::string_view line;
  if (!nextLine(line)) return Rows();  // a statement without a result
  if (line.rfind("Code: ", 0) == 0 && line.find("DB::Exception") != std::string_view::npos) {
    if (auto exc = ParseException(whole, std::nullopt)) return *exc;
  }
  std::vector<std::string> names;
  for (auto& f : splitFields(line)) names.push_back(UnescapeField(f));
  if (!nextLine(line)) return errors::New("clickhouse: answer has column names but no types");
  std::vector<Type> types;
  for (auto& f : splitFields(line)) {
    auto t = ParseType(UnescapeField(f));
    if (!t.ok()) return t.error();
    types.push_back(std::move(*t));
  }
  if (types.size() != names.size()) {
    return errors::New("clickhouse: answer has " + std::to_string(names.size()) + " names but " +
                       std::to_string(types.size()) + " types");
  }
  std::vector<std::vector<std::string>> rows;
  Error err;
  while (true) {
    std::string_view rest = body;
    if (!nextLine(line)) break;
    bool complete = rest.size() > line.size();  // the line ended with a newline
    auto fields = splitFields(line);
    // A failure after the first rows: the server appends its exception to the stream. A
    // row that looks like one is taken as the exception only when nothing follows it.
    bool looksLikeException =
        line.find("Code: ") != line.npos && line.find("DB::Exception") != line.npos;
    bool lastLine = body.find_first_not_of("\r\n") == std::string_view::npos;
    if (fields.size() != names.size() || !complete || (looksLikeException && lastLine) ||
        line == "__exception__" || line.rfind("__exception__", 0) == 0) {
      if (auto exc = ParseException(rest, std::nullopt)) {
        err = *exc;
      } else if (!complete) {
        err = errors::New("clickhouse: answer ended in the middle of a row");
      } else {
        err = errors::New("clickhouse: malformed row " + std::to_string(rows.size() + 1) +
                          ": expected " + std::to_string(names.size()) + " fields, got " +
                          std::to_string(fields.size()));
      }
      break;
    }
    rows.push_back(std::move(fields));
  }
  return Rows(std::move(names), std::move(types), std::move(rows), std::move(err));
}

Result<Conn::Prepared> Conn::Prepare(std::string_view query, const Args& args) {
  Prepared out;
  std::vector<const Value*> positional;
  for (const Arg& arg : args) {
    if (arg.name.empty()) {
      positional.push_back(&arg.value);
      continue;
    }
    for (char c : arg.name) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return errors::New("clickhouse: invalid parameter name \"" + arg.name + "\"");
    }
    out.params.emplace_back(arg.name, ParameterText(arg.value));
  }
  size_t used = 0;
  size_t placeholders = 0;
  Lex(
      query, [&](std::string_view text) { out.query.append(text); },
      [&] {
        ++placeholders;
        if (used < positional.size()) {
          out.query += Literal(*positional[used++]);
        } else {
          out.query += '?';
        }
      });
  if (placeholders != positional.size()) {
    return errors::New("clickhouse: statement has " + std::to_string(placeholders) +
                       " placeholders but " + std::to_string(positional.size()) +
                       " positional arguments were given");
  }
  return out;
}

Conn::Conn(DSNOptions dsn, ConnSettings settings)
    : dsn_(std::move(dsn)), settings_(std::move(settings)) {}

Result<std::unique_ptr<Conn>> Conn::Open(DSNOptions dsn, ConnSettings settings) {
  if (dsn.addresses.empty()) return errors::New("clickhouse: no address to connect to");
  if (settings.maxOpenConns <= 0) settings.maxOpenConns = 1;
  GlobalInit();
  return std::unique_ptr<Conn>(new Conn(std::move(dsn), std::move(settings)));
}

Conn::~Conn() { Close().Ignore(); }

Error Conn::Close() {
  std::vector<Handle*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  for (Handle* h : idle) {
    curl_slist_free_all(h->headers);
    curl_easy_cleanup(h->easy);
    delete h;
  }
  return Error();
}

Result<Conn::Handle*> Conn::Acquire(const Context& ctx) {
  // Wake this waiter when the context ends. The callback takes mu_, so it is registered before
  // the lock is taken (a context that is already done runs it at once) and stopped after the
  // lock is released (Stop waits for a running callback).
  AfterFuncHandle wake = ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errors::New("clickhouse: connection is closed");
    if (ctx.Done()) return errors::Wrap(ctx.Err(), "clickhouse");
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    if (open_ < settings_.maxOpenConns) {
      ++open_;
      break;
    }
    freed_.wait(lock);
  }
  lock.unlock();
  auto* h = new Handle;
  h->easy = curl_easy_init();
  if (h->easy == nullptr) {
    delete h;
    std::lock_guard l(mu_);
    --open_;
    freed_.notify_one();
    return errors::New("clickhouse: cannot create an HTTP handle");
  }
  if (!dsn_.username.empty()) {
    h->headers = curl_slist_append(h->headers, ("X-ClickHouse-User: " + dsn_.username).c_str());
  }
  if (!dsn_.password.empty()) {
    h->headers = curl_slist_append(h->headers, ("X-ClickHouse-Key: " + dsn_.password).c_str());
  }
  h->headers = curl_slist_append(h->headers, "Expect:");
  h->headers = curl_slist_append(h->headers, "Content-Type: text/plain; charset=UTF-8");
  return h;
}

void Conn::Release(Handle* handle) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      idle_.push_back(handle);
      handle = nullptr;
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  if (handle != nullptr) {
    curl_slist_free_all(handle->headers);
    curl_easy_cleanup(handle->easy);
    delete handle;
  }
}

std::string Conn::URLFor(void* easy, const std::string& address, const Prepared& prepared,
                         bool wantRows) const {
  CURL* esc = static_cast<CURL*>(easy);
  std::string url = dsn_.scheme + "://" + address + "/?";
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!first) url += '&';
    first = false;
    url += Escape(esc, k);
    url += '=';
    url += Escape(esc, v);
  };
  if (!dsn_.database.empty()) add("database", dsn_.database);
  if (wantRows) add("default_format", kFormat);
  if (!dsn_.compression.empty()) add("enable_http_compression", "1");
  for (const auto& [k, v] : dsn_.settings) add(k, v);
  for (const auto& [k, v] : prepared.params) add("param_" + k, v);
  return url;
}

namespace {

struct Transfer {
  const Context* ctx;
  std::string* body;
  long status = 0;
  std::optional<int32_t> exceptionCode;
  bool tooLarge = false;
  const std::function<void(std::string_view)>* debug;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body->size() + len > kMaxResponseBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body->append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kCodeHeader = "x-clickhouse-exception-code:";
  if (line.size() > kCodeHeader.size()) {
    std::string lower(line.substr(0, kCodeHeader.size()));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == kCodeHeader) {
      std::string_view v = line.substr(kCodeHeader.size());
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      int32_t code = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      if (ec == std::errc()) t->exceptionCode = code;
    }
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Only the transport's own notes: headers and data carry credentials and rows.
  if (type != CURLINFO_TEXT) return 0;
  auto* t = static_cast<Transfer*>(user);
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) (*t->debug)(text);
  return 0;
}

bool ConnectFailed(CURLcode rc, CURL* easy) {
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) return true;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    return connected == 0;
  }
  return false;
}

}  // namespace

Result<Conn::Response> Conn::Send(const Context& ctx, const Prepared& prepared, bool wantRows) {
  auto acquired = Acquire(ctx);
  if (!acquired.ok()) return acquired.error();
  Handle* h = *acquired;

  auto start = std::chrono::steady_clock::now();
  SteadyTime deadline = start + kMaxRequestDuration;
  bool ctxDeadline = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctxDeadline = true;
  }

  size_t n = dsn_.addresses.size();
  size_t first = settings_.roundRobin ? nextAddress_.fetch_add(1) % n : 0;
  Response response;
  Error failure;
  for (size_t attempt = 0; attempt < n; ++attempt) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds(0)) {
      failure = ctxDeadline ? errors::Wrap(DeadlineExceeded(), "clickhouse")
                            : errors::New("clickhouse: request timed out after " +
                                          FormatDuration(kMaxRequestDuration));
      break;
    }
    const std::string& address = dsn_.addresses[(first + attempt) % n];
    response = Response();
    Transfer t{&ctx, &response.body, 0, std::nullopt, false, &settings_.debug};
    CURL* e = h->easy;
    curl_easy_reset(e);
    std::string url = URLFor(e, address, prepared, wantRows);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, prepared.query.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(prepared.query.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::min<int64_t>(
            remaining.count(),
            std::chrono::duration_cast<std::chrono::milliseconds>(settings_.dialTimeout).count())));
    curl_easy_setopt(
        e, CURLOPT_MAXLIFETIME_CONN,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(settings_.connMaxLifetime).count()));
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!dsn_.compression.empty()) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, dsn_.compression.c_str());
    }
    if (settings_.debug) {
      curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
      curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
    }
    CURLcode rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    response.exceptionCode = t.exceptionCode;
    if (rc == CURLE_OK) {
      failure = Error();
      break;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
      failure = errors::Wrap(ctx.Err(), "clickhouse");
      break;
    }
    if (t.tooLarge) {
      failure = errors::New("clickhouse: answer larger than " + std::to_string(kMaxResponseBytes) +
                            " bytes");
      break;
    }
    bool dialFailed = ConnectFailed(rc, e);
    bool dialBound = settings_.dialTimeout < remaining;
    if (rc == CURLE_OPERATION_TIMEDOUT && !(dialFailed && dialBound)) {
      // The request's own deadline passed (a dial that ran out of the dial time-out alone
      // moves on to the next address below).
      failure = ctxDeadline ? errors::Wrap(DeadlineExceeded(), "clickhouse")
                            : errors::New("clickhouse: request timed out after " +
                                          FormatDuration(kMaxRequestDuration));
      break;
    }
    failure =
        errors::New(std::string("clickhouse: ") + curl_easy_strerror(rc) + " (" + address + ")");
    // Only a failed dial moves on: a request that reached a server may have run there.
    if (!dialFailed) break;
  }
  // A failed transfer may leave the connection in any state; curl drops it itself.
  Release(h);
  if (failure) return failure;
  return response;
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view query, const Args& args) {
  auto prepared = Prepare(query, args);
  if (!prepared.ok()) return prepared.error();
  auto response = Send(ctx, *prepared, true);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    if (auto exc = ParseException(response->body, response->exceptionCode)) return *exc;
    return errors::New("clickhouse: [HTTP " + std::to_string(response->status) +
                       "] response body: " + Quote(response->body));
  }
  if (response->exceptionCode) {
    if (auto exc = ParseException(response->body, response->exceptionCode)) return *exc;
  }
  return ParseRows(response->body);
}

Error Conn::Exec(const Context& ctx, std::string_view query, const Args& args) {
  auto prepared = Prepare(query, args);
  if (!prepared.ok()) return prepared.error();
  auto response = Send(ctx, *prepared, false);
  if (!response.ok()) return response.error();
  const std::string& body = response->body;
  if (response->status != 200) {
    if (auto exc = ParseException(body, response->exceptionCode)) return *exc;
    return errors::New("clickhouse: [HTTP " + std::to_string(response->status) +
                       "] response body: " + Quote(body));
  }
  if (response->exceptionCode || body.find("DB::Exception") != std::string::npos) {
    if (auto exc = ParseException(body, response->exceptionCode)) return *exc;
  }
  return Error();
}

Error Conn::Ping(const Context& ctx) {
  auto rows = Query(ctx, kPingQuery);
  if (!rows.ok()) return rows.error();
  return rows->Err();
}

}  // namespace velto::clickhouse
