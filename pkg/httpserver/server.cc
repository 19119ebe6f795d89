/*
 * Runs the HTTP server from the listening socket to the handler call. `Server` forwards to a
 * shared `ServerCore`, which owns the event loops, one thread for each, and a worker pool. Serve
 * blocks while an Acceptor takes connections and spreads them over the loops; an admitted
 * connection starts on its own loop, and Dispatch routes a request and runs its handler there or
 * on a worker. Shutdown and Close both stop accepting first, then end the connections gently or by
 * force. The workers are torn down before the loops, since they post answers to them.
 */
#include "pkg/httpserver/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "pkg/base/escape.h"
#include "pkg/base/heap.h"
#include "pkg/base/strings.h"
#include "pkg/httpserver/core.h"
#include "pkg/httpserver/metrics/metrics.h"
#include "pkg/httpserver/read_pool.h"

namespace velto::httpserver {

const Error& ErrServerClosed() {
  static const Error err = errors::New("http: Server closed");
  return err;
}

namespace internal {
namespace {

// Bounds of the back-off after an accept failure that may pass (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryMin{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// Listen backlog.
constexpr int kListenBacklog = 4096;
// How often Shutdown looks again at the connections while it waits.
constexpr std::chrono::milliseconds kShutdownPoll{10};

// Formats a peer as ip:port. An IPv4 client of a dual-stack socket arrives as a v4-mapped IPv6
// address and is written in plain IPv4 form, so it reads the same on either kind of listener.
// Other IPv6 addresses get brackets, which keep the port apart from their colons.
std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// ALPN wire format: each name follows its length, 2 for h2 and 8 for http/1.1. The server's order
// decides, so h2 wins when a client offers both.
unsigned char kAlpnProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Without a common protocol SSL_select_next_proto still points this at a fallback, so `*out` is
  // written only after a negotiated result.
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpnProtos, sizeof(kAlpnProtos), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: carry on with HTTP/1.1
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// CPUs this process may run on (its affinity mask), which is what the pools are sized by.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown; the pools need at least 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// Formats the time at most once per second on each thread. The view points into a thread-local
// buffer, so it holds only until a later call on the same thread rewrites it.
std::string_view HttpDate() {
  thread_local time_t last = 0;
  thread_local char buf[40];
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return buf;
}

std::string ReasonPhrase(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast answers "<unknown-status>" for a code it has no name for; 299, for example, becomes
  // "status code 299".
  if (s.empty() || s == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(s);
}

std::string_view StatusLine(int status) {
  // Built once for every status a handler may write (100 to 999).
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> v(1000);
    for (int s = 100; s < 1000; ++s) {
      v[static_cast<size_t>(s)] = "HTTP/1.1 " + std::to_string(s) + " " + ReasonPhrase(s) + "\r\n";
    }
    return v;
  }();
  // The table is indexed by the status itself, so slots 0 to 99 stay empty. A status outside the
  // range gives an empty view; the others point into static storage.
  if (status >= 100 && status < 1000) return lines[static_cast<size_t>(status)];
  return {};
}

// Splits a request target into decoded path and raw query. Three forms pass: one starting with
// "/", a lone "*", and the absolute form, whose scheme and authority are skipped. A target such as
// host:443 has no "://" and is refused, as is an empty one. When decoding fails, `RawQuery` may
// already be set.
bool ParseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    size_t scheme = rest.find("://");
    if (rest == "*") {
      r.SetPath("*");
      return true;
    }
    if (scheme == std::string_view::npos) return false;
    rest.remove_prefix(scheme + 3);
    // With the scheme gone, h/a?b=1 leaves /a?b=1 and a bare h leaves "/". In h?b=1 the query
    // follows the host directly, so the path is set to "/" below.
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?') {
      r.RawQuery = std::string(rest.substr(1));
      r.SetPath("/");
      return true;
    }
  }
  std::string_view rawPath = rest;
  // The query is cut off before decoding, so that an encoded %3F stays in the path: /a%3Fb?x=1 has
  // the path "/a?b" and the query "x=1".
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    r.RawQuery = std::string(rest.substr(q + 1));
  }
  if (rawPath.find('%') == std::string_view::npos) {
    r.SetPath(std::string(rawPath));
    return true;
  }
  std::string path;
  // A "+" stands for a space only in form-encoded data, so in a path it is kept as it is.
  if (!PercentDecode(rawPath, path, PlusSign::kLiteral)) return false;
  r.SetPath(std::move(path));
  return true;
}

namespace {

bool IsUnreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// *( unreserved / pct-encoded / sub-delims ), plus ":" where `colons` (IPvFuture).
bool IsRegName(std::string_view s, bool colons) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Refuses an escape that is cut short: in "a%4" `i` is 1 and the size is 3, so 3 >= 3 fails.
      // The test comes first because it guards the two reads after it.
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c) && !(colons && c == ':')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Checks a Host value by its syntax alone, without a name lookup: a bracketed literal or a
// registered name, then an optional port. An empty host and an empty port, as in "a:", pass; the
// port is checked for digits, not for range. In "a:1:2" the first colon ends the name, and "1:2"
// fails the digit check.
bool ValidHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
      // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
      size_t dot = literal.find('.');
      // In "v1.a" the dot is at index 2. A smaller index leaves no hex digit after the "v", and a
      // dot at the end leaves no address.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      for (char c : literal.substr(1, dot - 1)) {
        if (HexDigit(c) < 0) return false;
      }
      if (!IsRegName(literal.substr(dot + 1), true)) return false;
    } else {
      in6_addr addr;
      // The length is tested first, so an overlong literal is refused without a copy. The copy is
      // needed because inet_pton reads a terminated string, which a view is not.
      if (literal.size() >= INET6_ADDRSTRLEN ||
          inet_pton(AF_INET6, std::string(literal).c_str(), &addr) != 1) {
        return false;
      }
    }
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    // An IPv4 address is a registered name by its characters.
    if (!IsRegName(host.substr(0, colon), false)) return false;
  }
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Turns CR, LF and NUL into spaces, so that a value cannot end its header line and begin another.
// The length does not change.
std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Ignores case. Content-Length is not a hop-by-hop header, but it counts here because it describes
// framing, as Transfer-Encoding does.
bool IsConnectionSpecific(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
         EqualFold(name, "Proxy-Connection") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Upgrade") || EqualFold(name, "Content-Length");
}

void ResponseBuffer::WriteHeader(int status) {
  // Checked before the first-call rule, so a bad code panics even when a status is already fixed.
  // The range also keeps 0 free to mean that no status was written.
  if (status < 100 || status > 999) {
    Panic("invalid WriteHeader code " + std::to_string(status));
  }
  if (status_ != 0) return;
  status_ = status;
}

// Touches no socket: the bytes are only collected, so the result is a nil error each time.
Error ResponseBuffer::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return Error();
}

// ---- Accept loop -------------------------------------------------------------------------

class ServerCore::Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  // Once Start has posted, `acceptor_` and `retry_` are used on one loop's thread and need no
  // lock. Only the result, `done_` and `err_`, crosses to the thread in Serve, under `mu_`.
  Acceptor(std::shared_ptr<ServerCore> core, asio::io_context& loop)
      : core_(std::move(core)), acceptor_(loop), retry_(loop) {}

  // Asks the socket for its address family, since assign needs the protocol and only a descriptor
  // is given. After success the acceptor owns `fd`; after a failure the caller still has to close
  // it.
  Error Open(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return errors::New(std::string("listener: ") + strerror(errno));
    }
    boost::system::error_code ec;
    acceptor_.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) return errors::New("listener: " + ec.message());
    return Error();
  }

  void Start() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

  // Closing ends a pending accept with operation_aborted, and the cancel ends a back-off wait.
  // Either way Finish runs, which releases the thread waiting in Serve.
  void Stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }

  // Serve waits here until the accept loop ends; the result is its error, if any.
  Error WaitDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return err_;
  }

 private:
  void Accept() {
    if (core_->closing()) return Finish(Error());
    // The new socket belongs to the loop NextLoop picks, while the completion runs on the
    // acceptor's loop. The next accept starts only after this one has been handled, so one is
    // outstanding at a time.
    acceptor_.async_accept(
        core_->NextLoop(),
        [self = shared_from_this()](boost::system::error_code ec, asio::ip::tcp::socket socket) {
          self->OnAccept(ec, std::move(socket));
        });
  }

  void OnAccept(boost::system::error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || core_->closing()) return Finish(Error());
    if (ec) {
      // These failures can pass: descriptors or memory come free again, or the client gave up
      // while it was queued. Other errors end the accept loop and become Serve's result.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        // Doubles with each failure in a row: 5, 10, 20, 40, 80, 160, 320, 640, then 1000 ms,
        // where it stays until an accept succeeds and sets it back to zero.
        backoff_ =
            backoff_.count() == 0 ? kAcceptRetryMin : std::min(backoff_ * 2, kAcceptRetryMax);
        core_->Log("http: Accept error: " + ec.message() + "; retrying in " +
                   std::to_string(backoff_.count()) + "ms");
        retry_.expires_after(backoff_);
        retry_.async_wait([self = shared_from_this()](boost::system::error_code e) {
          if (e) return self->Finish(Error());
          self->Accept();
        });
        return;
      }
      return Finish(errors::New("accept: " + ec.message()));
    }
    backoff_ = {};
    core_->StartConnection(std::move(socket));
    Accept();
  }

  void Finish(Error err) {
    boost::system::error_code ignored;
    // Closed before the waiter is woken, so the listening socket is gone when Serve returns. The
    // first result stands: a later call finds `done_` set and leaves `err_` alone.
    acceptor_.close(ignored);
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }

  std::shared_ptr<ServerCore> core_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

// ---- Core --------------------------------------------------------------------------------

ServerCore::ServerCore(Config config, Handler handler, const ServeMux* mux)
    : config_(std::move(config)), handler_(std::move(handler)), mux_(mux) {
  // A time-out of zero or less, or a limit of zero, selects the default; leaving a field at zero
  // therefore does not switch its limit off.
  if (config_.ReadTimeout.count() <= 0) config_.ReadTimeout = kDefaultReadTimeout;
  if (config_.WriteTimeout.count() <= 0) config_.WriteTimeout = kDefaultWriteTimeout;
  if (config_.MaxHeaderBytes == 0) config_.MaxHeaderBytes = kDefaultMaxHeaderBytes;
  if (!config_.Budget) config_.Budget = BodyBudget::Process();
  if (config_.BodyCostPerByte < 1) config_.BodyCostPerByte = 1;
  if (config_.MaxPendingHandshakes == 0) {
    config_.MaxPendingHandshakes = kDefaultMaxPendingHandshakes;
  }
  if (config_.MaxConnections == 0) config_.MaxConnections = kDefaultMaxConnections;
  static clock::RealClock realClock;
  admission_ = std::make_unique<Admission>(config_.MaxConnections, config_.MaxPendingHandshakes,
                                           realClock, [this](std::string_view line) { Log(line); });
  int cpus = UsableCpus();
  int ioThreads = config_.IOThreads > 0 ? config_.IOThreads : cpus;
  // Handlers may block, so by default workers outnumber CPUs: 4 CPUs give max(8, 8) = 8 and 16
  // give 32. A positive setting is taken as it is.
  int minWorkers = config_.MinWorkers > 0 ? config_.MinWorkers : std::max(8, 2 * cpus);
  int maxWorkers = config_.MaxWorkers > 0 ? config_.MaxWorkers : kDefaultMaxWorkers;
  if (config_.TLS) {
    // OpenSSL writes TLS sockets with write(2), which raises SIGPIPE when the client has
    // gone; its default action would end the process. A server never dies of a client
    // leaving: the write fails with EPIPE and that connection closes.
    static const bool kSigpipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)kSigpipeIgnored;
    // The context from the Config is changed in place: it takes no protocol below TLS 1.3 and
    // chooses between h2 and HTTP/1.1 through ALPN.
    SSL_CTX* ctx = config_.TLS.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
    // OpenSSL's record buffers exist only while a record is in flight, so a handshake that
    // waits on its peer, and an idle connection, hold none.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  }
  pool_ = std::make_unique<WorkerPool>(minWorkers, maxWorkers, cpus);
  for (int i = 0; i < ioThreads; ++i) {
    // The hint of 1 tells asio that a single thread runs this loop. The work guard keeps run()
    // from returning while the loop has nothing to do.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) {
    cacheRelease_.push_back(std::make_unique<asio::steady_timer>(*loop));
    // Armed before the loop's thread starts, so that two threads never touch the timer at once.
    ArmCacheRelease(*cacheRelease_.back());
    threads_.emplace_back([this, l = loop.get()] { RunLoop(*l); });
  }
}

// Arms itself again after each run. The handler runs on the timer's own loop, so it is that
// thread's heap cache that is measured and, from a minimum size up, released. It keeps plain
// references to the core and the timer, which is why JoinLoops joins the threads before it
// destroys the timers.
void ServerCore::ArmCacheRelease(asio::steady_timer& timer) {
  timer.expires_after(kHeapReleaseInterval);
  timer.async_wait([this, &timer](boost::system::error_code ec) {
    if (ec) return;
    if (ThreadHeapCacheBytes() >= kThreadHeapCacheReleaseMin) ReleaseThreadHeapCache();
    ArmCacheRelease(timer);
  });
}

ServerCore::~ServerCore() { JoinLoops(); }

void ServerCore::RunLoop(asio::io_context& loop) {
  ReadPool::EnableOnThisThread();  // the connections on this loop read into its blocks
  // The connections catch what their own steps throw and close themselves; anything that
  // still escapes must not end the process, nor the loop the other connections live on.
  for (;;) {
    // An exception leaves run() without stopping the loop, so calling it again carries on with the
    // handlers still queued. A normal return means that the loop was stopped or ran out of work.
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      Log(std::string("http: event loop: ") + e.what());
    } catch (...) {
      Log("http: event loop: unknown exception");
    }
  }
}

void ServerCore::JoinLoops() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless: Server's destructor joins explicitly, and the core's
    // destructor calls this again.
    if (loopsJoined_) return;
    loopsJoined_ = true;
  }
  // Workers first: their last act is to post an answer to a loop, which must still exist.
  pool_.reset();
  // Without its guard a loop may end once it runs dry; stop() ends it without waiting for the
  // handlers still queued.
  for (auto& g : guards_) g.reset();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  {
    std::lock_guard lock(mu_);
    // An acceptor holds a reference to this core, which holds the acceptor, so emptying the list
    // breaks that cycle. The acceptors must go before `loops_`, because their socket and timer
    // belong to a loop.
    acceptors.swap(acceptors_);
  }
  acceptors.clear();
  cacheRelease_.clear();
  // Destroying a loop destroys the handlers still queued on it, and with them the last
  // references to their connections.
  loops_.clear();
}

bool ServerCore::WaitIdle(std::chrono::nanoseconds limit) { return admission_->WaitEmpty(limit); }

// Round robin: with 4 loops, calls give 0, 1, 2, 3, 0. Relaxed order is enough, as only the count
// matters and no other data is published through it.
asio::io_context& ServerCore::NextLoop() {
  return *loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

// Loop and worker threads call this without a lock, so `ErrorLog` must bear concurrent calls.
void ServerCore::Log(std::string_view msg) const {
  if (config_.ErrorLog) {
    config_.ErrorLog(msg);
    return;
  }
  std::cerr << msg << std::endl;
}

void ServerCore::StartConnection(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  // Refused before anything is spent on it, its address included.
  if (!admission_->AdmitConnection()) {
    socket.close(ec);
    return;
  }
  auto ep = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  // Sends small answers at once instead of holding them back until earlier data is acknowledged. A
  // failure costs only speed, so `ec` is not looked at.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  std::string remote = EndpointText(ep);
  // Everything about a connection happens on its own loop, its start included.
  auto ex = socket.get_executor();
  asio::post(ex,
             [self = shared_from_this(), s = std::move(socket), r = std::move(remote)]() mutable {
               if (self->config_.TLS) {
                 StartTls(self, std::move(s), std::move(r));
               } else {
                 StartHttp1(self, std::move(s), std::move(r));
               }
             });
}

namespace {

// Runs a handler; a handler that throws leaves no answer (the connection closes).
void RunHandler(const ServerCore& core, const Handler& handler, Exchange& ex) {
  try {
    handler(ex.resp, ex.req);
  } catch (const std::exception& e) {
    ex.panicked = true;
    core.Log("http: panic serving " + ex.req.RemoteAddr + ": " + e.what());
  } catch (...) {
    ex.panicked = true;
    core.Log("http: panic serving " + ex.req.RemoteAddr + ": unknown exception");
  }
  ex.cancel();  // the request is over once its handler returns
}

}  // namespace

// Returns true when the answer is already in `ex->resp`, and then `done` is not called. False
// means that a worker runs the handler and calls `done` on its own thread, so `done` has to bring
// the result back to the loop. Without a multiplexer the one handler goes to the pool for every
// request.
bool ServerCore::Dispatch(const std::shared_ptr<Exchange>& ex, const std::function<void()>& done) {
  const Handler* handler = &handler_;
  if (mux_ != nullptr) {
    ServeMux::Match m = mux_->Lookup(ex->req.Method, ex->req.Path());
    if (m.handler == nullptr) {
      ServeMux::WriteNoMatch(ex->resp, m);
      ex->cancel();
      return true;
    }
    ex->req.Pattern = *m.pattern;
    handler = m.handler;
    if (m.blocking == Blocking::kNever) {
      RunHandler(*this, *handler, *ex);
      return true;
    }
  }
  // The captured `ex` keeps the request and its answer alive while the worker runs, even if the
  // connection has gone. A plain `this` is enough because JoinLoops destroys the pool while the
  // core still exists.
  pool_->Submit([this, ex, handler, done] {
    RunHandler(*this, *handler, *ex);
    done();
  });
  return false;
}

// Blocks until the accept loop ends. It may run for several listeners at once: their acceptors
// share the first loop, while connections are spread over all of them. After Shutdown or Close the
// result is ErrServerClosed, whatever the loop itself reported.
Error ServerCore::Serve(Listener listener) {
  if (!listener.valid()) return errors::New("http: invalid listener");
  std::shared_ptr<Acceptor> acc;
  {
    std::lock_guard lock(mu_);
    // Tested under the lock StopAccepting takes, so an acceptor is either listed in time to be
    // stopped or refused here. If its Stop is posted before Start, Accept still sees closing() and
    // finishes.
    if (shutdownBegun_ || closing()) return ErrServerClosed();
    acc = std::make_shared<Acceptor>(shared_from_this(), *loops_[0]);
    int fd = listener.Release();
    if (Error err = acc->Open(fd)) {
      ::close(fd);
      return err;
    }
    acceptors_.push_back(acc);
  }
  acc->Start();
  Error err = acc->WaitDone();
  if (closing()) return ErrServerClosed();
  return err;
}

std::vector<std::shared_ptr<Conn>> ServerCore::StopAccepting() {
  std::lock_guard lock(mu_);
  shutdownBegun_ = true;
  // Set before the acceptors are stopped, so that an accept completing in between sees it and
  // takes no further connection.
  closing_.store(true, std::memory_order_release);
  for (auto& a : acceptors_) a->Stop();
  return admission_->Snapshot();
}

// Returns nil once no connection is left, or the context's error if `ctx` ends first. Connections
// still open at that point are not cut off; Close does that.
Error ServerCore::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Conn>> conns = StopAccepting();
  for (auto& c : conns) c->BeginShutdown();
  // These references would otherwise keep ended connections alive for the whole wait.
  conns.clear();
  // Connections accepted while the acceptors were stopping get the same treatment on the
  // next look.
  for (;;) {
    if (admission_->Connections() == 0) return Error();
    for (auto& c : admission_->Snapshot()) c->BeginShutdown();
    if (ctx.WaitFor(kShutdownPoll)) {
      // One last look, so that a connection that ended during the final wait counts as success and
      // not as a time-out.
      if (admission_->Connections() == 0) return Error();
      return ctx.Err();
    }
  }
}

void ServerCore::Close() {
  for (auto& c : StopAccepting()) c->ForceClose();
}

}  // namespace internal

// ---- Listener ------------------------------------------------------------------------------

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number. The source
  // is left at -1, so just one object closes it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Listener> Listener::Listen(std::string_view address) {
  // The last colon separates the port, because an IPv6 host has colons of its own; its brackets
  // are then removed for getaddrinfo. In ":8080" the host is empty, which means every interface.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::New("listen tcp " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE turns a null host into the wildcard address. AI_NUMERICSERV admits only a numeric
  // port, so a service name such as "http" is an error.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return errors::New("listen tcp " + std::string(address) + ": " + gai_strerror(rc));
  }
  // With no host, prefer the IPv6 wildcard, which also takes IPv4 connections.
  addrinfo* pick = res;
  if (host.empty()) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return errors::New("listen tcp " + std::string(address) + ": " + strerror(errno));
  }
  int one = 1, zero = 0;
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The system default may limit an IPv6 socket to IPv6, so the option is cleared for the
  // wildcard. An explicit IPv6 host keeps the default.
  if (pick->ai_family == AF_INET6 && host.empty()) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 ||
      ::listen(fd, internal::kListenBacklog) != 0) {
    // Saved at once, since the two clean-up calls may change errno before the message is built.
    int e = errno;
    ::close(fd);
    freeaddrinfo(res);
    return errors::New("listen tcp " + std::string(address) + ": " + strerror(e));
  }
  freeaddrinfo(res);
  return Listener(fd);
}

// Asks the kernel for the bound address, so after listening on port 0 it shows the port that was
// assigned. Without a descriptor, or on failure, it is empty, and Port then gives 0.
std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (ss.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

int Listener::Port() const {
  std::string a = Addr();
  size_t colon = a.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
}

namespace {
// How long the destructor lets connections close on their own loops.
constexpr std::chrono::seconds kCloseGrace{1};
}  // namespace

// ---- Server --------------------------------------------------------------------------------

Server::Server(Config config, Handler handler)
    : core_(
          std::make_shared<internal::ServerCore>(std::move(config), std::move(handler), nullptr)) {}

// Keeps the address of `mux`, and queued requests point at handlers inside it, so it must outlive
// this server.
Server::Server(Config config, const ServeMux& mux)
    : core_(std::make_shared<internal::ServerCore>(std::move(config), nullptr, &mux)) {}

// The wait comes before the join because stopping a loop drops what is still queued on it, the
// closes included. JoinLoops is called explicitly because acceptors hold references to the core:
// letting go of `core_` alone would not run its destructor.
Server::~Server() {
  core_->Close();
  // Let the loops run the closes they were just given, then stop them.
  core_->WaitIdle(kCloseGrace);
  core_->JoinLoops();
}

Error Server::Serve(Listener listener) { return core_->Serve(std::move(listener)); }
Error Server::Shutdown(const Context& ctx) { return core_->Shutdown(ctx); }
void Server::Close() { core_->Close(); }
size_t Server::ConnectionCount() const { return core_->Connections(); }
size_t Server::PendingHandshakes() const { return core_->PendingHandshakes(); }

}  // namespace velto::httpserver
