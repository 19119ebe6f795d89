/*
 * Sends statements to ClickHouse over HTTP through a bounded pool of connections and turns the
 * answers into rows or errors. Query and Exec share one path: Prepare binds the arguments, Send
 * borrows a handle through Acquire, tries the addresses under one deadline and returns the handle
 * through Release, and the caller then looks for a server exception. Query passes the body on to
 * ParseRows, which can return rows together with an error, so callers have to check Err() as well.
 * The idle list, handle count and closed flag are shared between threads under mu_; transfers run
 * without that lock.
 */
#include "pkg/clickhouse/conn.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "pkg/base/parse.h"
#include "pkg/clickhouse/exception.h"
#include "pkg/httpclient/httpclient.h"

namespace velto::clickhouse {
namespace {

// ParseRows depends on this layout: a line of column names, a line of types, then one line per
// row.
constexpr std::string_view kFormat = "TabSeparatedWithNamesAndTypes";
constexpr std::string_view kPingQuery = "SELECT 1";
// How much of an unexpected answer an error text quotes.
constexpr size_t kMaxQuotedBody = 512;

// Walks a statement and hands every "?" outside literals, quoted identifiers and comments
// to `onPlaceholder`; everything else to `onText`.
template <class Text, class Placeholder>
void Lex(std::string_view q, Text onText, Placeholder onPlaceholder) {
  // Start of the text not yet handed out. For a = ? AND b = '?' the callbacks see "a = ", one
  // placeholder, then " AND b = '?'" as plain text.
  size_t start = 0;
  size_t i = 0;
  // Entered with i on the opening quote and left with i just past the closing one. An unterminated
  // quote runs to the end, so no later "?" counts as a placeholder.
  auto skipQuoted = [&](char quote) {
    for (++i; i < q.size(); ++i) {
      // The escaped character is skipped unseen, so \' does not end the literal. After a trailing
      // backslash i lands one past the end, which the loop conditions tolerate.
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
      // Stops on the newline itself, which the next turn steps over as ordinary text.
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
  // Skipping a literal or comment moves i but not start, so their text is still handed out, here
  // or before the next placeholder.
  onText(q.substr(start));
}

std::string Quote(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  return std::string(body.substr(0, kMaxQuotedBody)) + "...";
}

}  // namespace

// One pooled connection and the fields sent with each of its requests.
struct Conn::Handle {
  explicit Handle(httpclient::ConnectionConfig config) : conn(std::move(config)) {}
  httpclient::Connection conn;
  httpclient::Header header;
};

// Converts one row on demand and stops at the first field that does not parse. An index past the
// end throws from at(). Indexing types_ and columns_ by field position relies on ParseRows keeping
// no row whose field count differs from the column count.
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

// Fails outright when the header is unusable or is itself an exception. Once the header is read, a
// failure is stored in the returned Rows instead, so the rows before it are not lost.
Result<Rows> ParseRows(std::string_view body) {
  auto splitFields = [](std::string_view line) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      // Without a further tab the count is huge and substr clamps it to the line's end. Empty
      // fields survive: "a\t\tb" gives three fields, and an empty line gives one.
      fields.emplace_back(line.substr(start, tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    return fields;
  };
  // Consumes body as it goes. A final newline yields no extra empty line: "a\nb\n" gives "a" and
  // "b", then false.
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
  // nextLine shortens body, so the full text is kept for ParseException.
  std::string_view whole = body;
  std::string_view line;
  if (!nextLine(line)) return Rows();  // a statement without a result
  // A column could carry such a name, so this is only a hint; if ParseException finds nothing, the
  // line is read as names.
  if (line.rfind("Code: ", 0) == 0 && line.find("DB::Exception") != std::string_view::npos) {
    if (auto exc = ParseException(whole, std::nullopt)) return *exc;
  }
  std::vector<std::string> names;
  // Names and types are unescaped here, while row fields stay escaped until Scan hands them to
  // ParseField.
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
    // Taken before the line is consumed, so that ParseException below gets this line and all that
    // follows it.
    std::string_view rest = body;
    if (!nextLine(line)) break;
    // "1\t2\n" leaves rest at 4 bytes against a line of 3, so it is complete; a cut-off "1\t2" has
    // 3 against 3.
    bool complete = rest.size() > line.size();  // the line ended with a newline
    auto fields = splitFields(line);
    // A failure after the first rows: the server appends its exception to the stream. A
    // row that looks like one is taken as the exception only when nothing follows it.
    bool looksLikeException =
        line.find("Code: ") != line.npos && line.find("DB::Exception") != line.npos;
    // body already starts after the current line, so this asks whether anything but line breaks is
    // left.
    bool lastLine = body.find_first_not_of("\r\n") == std::string_view::npos;
    // An incomplete line is refused even with the right number of fields, since its last value may
    // be cut short: 12 could be the start of 1234.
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

// Positional values are written into the statement text as literals, while named ones become
// parameters that URLFor adds to the URL.
Result<Conn::Prepared> Conn::Prepare(std::string_view query, const Args& args) {
  Prepared out;
  std::vector<const Value*> positional;
  for (const Arg& arg : args) {
    if (arg.name.empty()) {
      // Points into args, which outlives this call, so the values are not copied.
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
        // Counting goes on after the arguments run out, so the error below can report the real
        // number of placeholders. The "?" appended then is never sent, because the mismatch fails
        // the call.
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

// Address, credentials, compression and server settings are read from dsn_; pool size, lifetimes,
// dial time-out and rotation from settings_.
Conn::Conn(DSNOptions dsn, ConnSettings settings)
    : dsn_(std::move(dsn)), settings_(std::move(settings)) {}

// Makes no connection; handles are created by Acquire on demand. Use Ping to find out whether the
// server answers.
Result<std::unique_ptr<Conn>> Conn::Open(DSNOptions dsn, ConnSettings settings) {
  if (dsn.addresses.empty()) return errors::New("clickhouse: no address to connect to");
  // With a limit of zero Acquire could create no handle, and callers would wait until their
  // context ended.
  if (settings.maxOpenConns <= 0) settings.maxOpenConns = 1;
  return std::unique_ptr<Conn>(new Conn(std::move(dsn), std::move(settings)));
}

Conn::~Conn() { Close().Ignore(); }

// Does not wait for requests in flight: their handles are deleted by Release once it sees closed_.
// A second call finds the idle list empty and does no harm.
Error Conn::Close() {
  std::vector<Handle*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Handles in use stay counted until Release gives them up.
    open_ -= static_cast<int>(idle.size());
  }
  // Wakes callers blocked in Acquire so that they see closed_ and return an error.
  freed_.notify_all();
  for (Handle* h : idle) delete h;
  return Error();
}

// Returns a handle the caller owns until it passes it to Release. An idle handle is preferred, the
// most recently returned first; otherwise a new one is made while the limit allows, and beyond
// that the caller waits.
Result<Conn::Handle*> Conn::Acquire(const Context& ctx) {
  // Wake this waiter when the context ends. The callback takes mu_, so it is registered before
  // the lock is taken (a context that is already done runs it at once) and stopped after the
  // lock is released (Stop waits for a running callback).
  AfterFuncHandle wake = ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Each wake-up checks everything again, since another thread may have taken the handle first.
  // The context is checked before the idle list, so a cancelled caller gets an error even if a
  // handle is free.
  for (;;) {
    if (closed_) return errors::New("clickhouse: connection is closed");
    if (ctx.Done()) return errors::Wrap(ctx.Err(), "clickhouse");
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    if (open_ < settings_.maxOpenConns) {
      // The slot is reserved before the lock is dropped; otherwise several callers could pass the
      // check together and exceed the limit while creating handles.
      ++open_;
      break;
    }
    freed_.wait(lock);
  }
  lock.unlock();
  auto* h = new Handle({.acceptEncoding = dsn_.compression,
                        .maxLifetime = settings_.connMaxLifetime,
                        .debug = settings_.debug});
  if (!h->conn.ok()) {
    delete h;
    // Gives the reserved slot back and wakes a waiter that may now try to use it.
    std::lock_guard l(mu_);
    --open_;
    freed_.notify_one();
    return errors::New("clickhouse: cannot create an HTTP handle");
  }
  if (!dsn_.username.empty()) h->header.AddCanonical("X-ClickHouse-User", dsn_.username);
  if (!dsn_.password.empty()) h->header.AddCanonical("X-ClickHouse-Key", dsn_.password);
  h->header.AddCanonical("Content-Type", "text/plain; charset=UTF-8");
  return h;
}

void Conn::Release(Handle* handle) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      idle_.push_back(handle);
      // Once in idle_ the handle may belong to another thread, so it must not be touched again.
      // Clearing the pointer makes the delete below a no-op.
      handle = nullptr;
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  delete handle;
}

std::string Conn::URLFor(const std::string& address, const Prepared& prepared,
                         bool wantRows) const {
  std::string url = dsn_.scheme + "://" + address + "/?";
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!first) url += '&';
    first = false;
    url += httpclient::QueryEscape(k);
    url += '=';
    url += httpclient::QueryEscape(v);
  };
  if (!dsn_.database.empty()) add("database", dsn_.database);
  // The server applies default_format when the statement has no FORMAT clause of its own. Exec
  // leaves it out because it does not parse rows.
  if (wantRows) add("default_format", kFormat);
  // ClickHouse compresses answers only with this switch on; the encoding asked for is set on the
  // handle in Acquire.
  if (!dsn_.compression.empty()) add("enable_http_compression", "1");
  for (const auto& [k, v] : dsn_.settings) add(k, v);
  for (const auto& [k, v] : prepared.params) add("param_" + k, v);
  return url;
}

namespace {

// The code of the X-ClickHouse-Exception-Code field, which the server sends when it fails
// before the first byte of the body; the last such field counts.
std::optional<int32_t> ExceptionCode(const httpclient::Header& header) {
  std::optional<int32_t> out;
  for (std::string_view v : header.Values("X-ClickHouse-Exception-Code")) {
    int64_t code = 0;
    // Parsed as 64 bits so that a number such as 2147483648 is rejected rather than wrapped. A bad
    // field leaves an earlier good code in place.
    if (ParseInt(v, code) == ParseOutcome::kOk && code >= std::numeric_limits<int32_t>::min() &&
        code <= std::numeric_limits<int32_t>::max()) {
      out = static_cast<int32_t>(code);
    }
  }
  return out;
}

}  // namespace

// Returns any answer that arrived, whatever its HTTP status; Query and Exec judge it. If no
// address could be dialled, the last failure is returned.
Result<Conn::Response> Conn::Send(const Context& ctx, const Prepared& prepared, bool wantRows) {
  auto acquired = Acquire(ctx);
  if (!acquired.ok()) return acquired.error();
  Handle* h = *acquired;

  // The clock starts after Acquire, so waiting for a handle does not use up kMaxRequestDuration,
  // though it does use up a context's deadline.
  auto start = std::chrono::steady_clock::now();
  SteadyTime deadline = start + kMaxRequestDuration;
  bool ctxDeadline = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctxDeadline = true;
  }

  size_t n = dsn_.addresses.size();
  // With three addresses and a start of 1, the attempts go to 1, 2 and 0. Without rotation they
  // begin at the first address.
  size_t first = settings_.roundRobin ? nextAddress_.fetch_add(1) % n : 0;
  Response response;
  Error failure;
  for (size_t attempt = 0; attempt < n; ++attempt) {
    // Recomputed for each attempt, so all addresses share one deadline. The cast drops fractions,
    // so less than a millisecond left counts as timed out.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds(0)) {
      failure = ctxDeadline ? errors::Wrap(DeadlineExceeded(), "clickhouse")
                            : errors::New("clickhouse: request timed out after " +
                                          FormatDuration(kMaxRequestDuration));
      break;
    }
    const std::string& address = dsn_.addresses[(first + attempt) % n];
    std::string url = URLFor(address, prepared, wantRows);
    Result<httpclient::Response> r =
        h->conn.Do(ctx, {.url = url,
                         .header = &h->header,
                         .body = prepared.query,
                         .maxResponseBytes = kMaxResponseBytes,
                         .overflow = httpclient::Overflow::kFail,
                         .timeout = remaining,
                         .connectTimeout = std::min<Duration>(remaining, settings_.dialTimeout)});
    if (r.ok()) {
      response = Response{.status = r->status,
                          .body = std::move(r->body),
                          .exceptionCode = ExceptionCode(r->header)};
      // Clears the failure left by an address that could not be dialled before this one answered.
      failure = Error();
      break;
    }
    const auto* failed = errors::As<httpclient::TransferError>(r.error());
    if (failed == nullptr) {  // the context ended
      failure = errors::Wrap(r.error(), "clickhouse");
      break;
    }
    if (failed->failure == httpclient::Failure::kTooLarge) {
      failure = errors::New("clickhouse: answer larger than " + std::to_string(kMaxResponseBytes) +
                            " bytes");
      break;
    }
    bool dialFailed = failed->failure == httpclient::Failure::kConnect ||
                      (failed->failure == httpclient::Failure::kTimedOut && !failed->connected);
    // Tells which limit ended the dial. With 5s to dial and 60s remaining it was the dial time-out
    // and the next address is tried; with 3s remaining it was the deadline, so the loop stops.
    bool dialBound = settings_.dialTimeout < remaining;
    if (failed->failure == httpclient::Failure::kTimedOut && !(dialFailed && dialBound)) {
      // The request's own deadline passed (a dial that ran out of the dial time-out alone
      // moves on to the next address below).
      failure = ctxDeadline ? errors::Wrap(DeadlineExceeded(), "clickhouse")
                            : errors::New("clickhouse: request timed out after " +
                                          FormatDuration(kMaxRequestDuration));
      break;
    }
    failure = errors::New("clickhouse: " + failed->reason + " (" + address + ")");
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
  // A 200 answer can carry an exception code too. If the body holds no exception that can be read,
  // it is parsed as rows.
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
  // With no format requested there are no rows to check, so the body is searched for the marker
  // and ParseException decides whether it is a real exception.
  if (response->exceptionCode || body.find("DB::Exception") != std::string::npos) {
    if (auto exc = ParseException(body, response->exceptionCode)) return *exc;
  }
  return Error();
}

Error Conn::Ping(const Context& ctx) {
  auto rows = Query(ctx, kPingQuery);
  // Two checks are needed: Query can succeed and still carry a failure that came after the header.
  if (!rows.ok()) return rows.error();
  return rows->Err();
}

}  // namespace velto::clickhouse
