// Runner: supervises the long-running parts of the process and serves the health routes.
//
//   auto r = runner::New();
//   r->DeferCtx([&](const Context& ctx) { return db->Close(); });       // clean-ups, newest
//   r->Spawn([&](const Context& ctx) { return srv->Serve(ctx, std::move(ln)); });  // first
//   r->RegisterHealth(srv->Mux());                     // GET /health/live, /ready, /startup
//   r->AddReadinessCheck("database", [&](const Context& ctx) { return db->Ping(ctx); });
//   Error err = r->Wait(ctx, runner::WithTimeout(60s));   // until SIGINT/SIGTERM, ctx, or a
//                                                         // failing task; then shuts down
//
// Wait, once it is woken, cancels the tasks' context, runs the clean-ups from the last
// registered to the first under one deadline (each gets the deadline's context and is
// expected to respect it), waits for every task to return, and reports the cause together
// with every clean-up error. Tasks run on threads of their own; a task that fails with
// anything but the cancellation of its context is logged "runner task failed", and the
// first such error wakes Wait.
//
// Thread-safe: every member may be called from any thread. The health handlers run on the
// HTTP server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpserver/mux.h"

namespace velto::runner {

using RunFunc = std::function<Error(const Context&)>;       // a task
using ShutdownFunc = std::function<Error(const Context&)>;  // a clean-up
using CloseFunc = std::function<Error()>;                   // a clean-up without context
using ReadinessCheck = std::function<Error(const Context&)>;

// How long one readiness check may take in the ready route, unless Wait is told otherwise.
inline constexpr std::chrono::milliseconds defaultCheckTimeout{500};
// The bound on all clean-ups together, unless WithTimeout says otherwise.
inline constexpr std::chrono::seconds kDefaultShutdownTimeout{30};

struct RunConfig {
  std::chrono::nanoseconds Timeout = kDefaultShutdownTimeout;
  std::vector<int> Signals = {SIGINT, SIGTERM};
  // Positive: replaces the check time-out of the ready route.
  std::chrono::nanoseconds ReadinessTimeout{0};
};
using RunOption = std::function<void(RunConfig&)>;
RunOption WithTimeout(std::chrono::nanoseconds timeout);

// Stops a passing exception (call it inside `catch (...)`) and logs it at level error as
// "panic" with the attributes `panic` (its text) and `stack`. Meant for every way out of
// the service's start-up routine:
//   try { Run(cfg); } catch (...) { runner::Recover(); }
void Recover();

class Runner {
 public:
  Runner();
  // Cancels the tasks' context and joins the task threads still running.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts `task` on a thread of its own with the runner's context; ignored once the
  // shutdown has begun.
  void Spawn(RunFunc task);
  // Adds clean-ups in argument order; ignored once the shutdown has begun.
  template <class... F>
  void Defer(F&&... fns) {
    std::vector<ShutdownFunc> list;
    (list.push_back(Wrap(CloseFunc(std::forward<F>(fns)))), ...);
    Append(std::move(list));
  }
  template <class... F>
  void DeferCtx(F&&... fns) {
    std::vector<ShutdownFunc> list;
    (list.push_back(ShutdownFunc(std::forward<F>(fns))), ...);
    Append(std::move(list));
  }

  // Waits for a signal, the end of `ctx` or the first failing task, then shuts down (see
  // the file comment). A second Wait while one runs returns "runner is already running".
  template <class... Opts>
  [[nodiscard]] Error Wait(const Context& ctx, Opts&&... opts) {
    return WaitWith(ctx, std::vector<RunOption>{RunOption(std::forward<Opts>(opts))...});
  }
  [[nodiscard]] Error WaitWith(const Context& ctx, const std::vector<RunOption>& opts);

  // Registers GET <base>/live, <base>/ready and <base>/startup on `mux`, where <base> is
  // "/health", or the first prefix without its trailing slashes. They bypass the framework.
  void RegisterHealth(httpserver::ServeMux& mux, const std::vector<std::string>& prefixes = {});
  // Adds (or replaces) a check of the ready route.
  void AddReadinessCheck(std::string name, ReadinessCheck check);

 private:
  enum class State : uint8_t { kIdle = 0, kRunning = 1, kShuttingDown = 2 };
  struct Health;

  static ShutdownFunc Wrap(CloseFunc fn) {
    if (!fn) return nullptr;
    return [fn = std::move(fn)](const Context&) { return fn(); };
  }
  void Append(std::vector<ShutdownFunc> fns);
  std::vector<Error> Shutdown(const Context& ctx);
  void Offer(Error err);

  std::mutex mu_;
  std::vector<ShutdownFunc> cleanups_;  // guarded by mu_
  State state_ = State::kIdle;          // guarded by mu_
  std::vector<std::thread> tasks_;      // guarded by mu_
  std::shared_ptr<Health> health_;

  // The first task error (room for one) and what wakes Wait.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  std::optional<Error> errCh_;  // guarded by wakeMu_

  Context ctx_;
  CancelFunc cancel_;
};

std::unique_ptr<Runner> New();

}  // namespace velto::runner
