// Internals shared by the HTTP/1.1 and HTTP/2 connections: the server core (event loops,
// worker pool, connection registry) and one request/answer exchange. Not part of the
// package's interface; only the server's own sources include this file.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/httpserver/admission.h"
#include "pkg/httpserver/body_budget.h"
#include "pkg/httpserver/body_share.h"
#include "pkg/httpserver/intake.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/worker_pool.h"

namespace velto::httpserver::internal {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The collected answer of one handler. As on any HTTP server, header changes after the
// status was written (WriteHeader, or the first Write) do not reach the client.
class ResponseBuffer final : public ResponseWriter {
 public:
  httpserver::Header& Header() override {
    // The header as written is set aside only when somebody may still change it.
    if (status_ != 0 && !setAside_) {
      sent_ = header_;
      setAside_ = true;
    }
    return header_;
  }
  void WriteHeader(int status) override;
  [[nodiscard]] Error Write(std::string_view data) override;
  void Flush() override {
    if (status_ == 0) WriteHeader(200);
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  const httpserver::Header& header() const { return setAside_ ? sent_ : header_; }
  std::string& body() { return body_; }

 private:
  httpserver::Header header_;
  httpserver::Header sent_;  // the header as it was when the status was written
  int status_ = 0;
  bool setAside_ = false;  // sent_ holds it
  std::string body_;
};

// One request and its answer, shared by the connection (on its loop) and the worker.
struct Exchange {
  // Declared first, so given back last: after the body and the answer are gone.
  BodyCharge charge;
  Request req;
  ResponseBuffer resp;
  CancelFunc cancel;
  bool panicked = false;
};

// Whether a status allows a body (1xx, 204 and 304 do not).
inline bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// "Date" header value for now (cached per second, per thread).
std::string_view HttpDate();
// Reason phrase ("OK"); "status code N" for unknown codes.
std::string ReasonPhrase(int status);
// "HTTP/1.1 200 OK\r\n": the status line of an answer.
std::string_view StatusLine(int status);
// Decodes the path of an origin-form or absolute-form target into `r` (Path, RawQuery).
// False: the target is malformed.
bool ParseTarget(std::string_view target, Request& r);
// Whether a Host value (or an HTTP/2 :authority) is a URI authority without user
// information: a registered name, an IPv4 address or a bracketed IP literal, then an
// optional ":" and port digits. Empty is valid (a target without authority).
bool ValidHost(std::string_view host);
// Header values may not carry line breaks onto the wire.
std::string SanitizeHeaderValue(std::string_view v);
// Hop-by-hop fields a handler may not set (the server writes them itself).
bool IsConnectionSpecific(std::string_view name);

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(Config config, Handler handler, const ServeMux* mux);
  ~ServerCore();

  const Config& config() const { return config_; }
  std::chrono::nanoseconds idleTimeout() const {
    return config_.IdleTimeout.count() > 0 ? config_.IdleTimeout : config_.ReadTimeout;
  }

  // Runs the request's handler on a worker and then calls `done` on the worker. A request
  // the multiplexer answers itself (404/405), or whose handler never blocks, is answered at
  // once on the caller's thread instead: then Dispatch returns true and `done` is not called.
  [[nodiscard]] bool Dispatch(const std::shared_ptr<Exchange>& ex,
                              const std::function<void()>& done);

  // The budget request bodies take their memory from, and what a body costs there.
  const std::shared_ptr<BodyBudget>& budget() const { return config_.Budget; }
  BodyCoster Coster() const {
    return {config_.BodyCostPerByte, config_.Budget->Capacity(), config_.MaxBodyBytes};
  }

  asio::io_context& NextLoop();
  void Log(std::string_view msg) const;

  // The registry of connections and the bounds on them (admission.h).
  Admission& admission() { return *admission_; }
  void Register(Conn* c, const std::shared_ptr<Conn>& sp) { admission_->Register(c, sp); }
  void Unregister(Conn* c) { admission_->Unregister(c); }
  size_t Connections() const { return admission_->Connections(); }
  size_t PendingHandshakes() const { return admission_->PendingHandshakes(); }

  Error Serve(Listener listener);
  Error Shutdown(const Context& ctx);
  void Close();
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // The TLS context (Config::TLS, set up for the server), null without TLS.
  ssl_ctx_st* SslContext() const { return config_.TLS.get(); }

  void StartConnection(asio::ip::tcp::socket socket);
  // True once no connection is registered (waits up to `limit`).
  bool WaitIdle(std::chrono::nanoseconds limit);
  // Runs the queued handlers, stops and joins the loops and destroys them. Call once,
  // from outside the loops, before the last reference goes.
  void JoinLoops();

 private:
  class Acceptor;
  void RunLoop(asio::io_context& loop);
  // How Shutdown and Close begin: no new connection is accepted; the live ones are returned.
  std::vector<std::shared_ptr<Conn>> StopAccepting();
  // Every kHeapReleaseInterval, the loop hands its thread's allocator cache back when the
  // threads' caches hold kThreadHeapCacheReleaseMin or more (memory of closed connections).
  void ArmCacheRelease(asio::steady_timer& timer);

  Config config_;
  Handler handler_;
  const ServeMux* mux_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<asio::steady_timer>> cacheRelease_;  // one a loop
  std::atomic<size_t> nextLoop_{0};
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Admission> admission_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;  // guarded by mu_
  std::atomic<bool> closing_{false};
  bool shutdownBegun_ = false;  // guarded by mu_
  bool loopsJoined_ = false;    // guarded by mu_
};

// Entry points of the protocol sources.
void StartHttp1(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket,
                std::string remote);
void StartTls(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket,
              std::string remote);

}  // namespace velto::httpserver::internal
