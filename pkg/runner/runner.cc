/*
 * Runs tasks on threads, blocks in WaitWith until something ends the run, then takes everything
 * down in a fixed order. Three sources can wake the wait: a task error through Offer, the caller's
 * context, and a signal relayed by SignalWatch. Each of them records its event under wakeMu_ and
 * notifies wake_. Then the tasks' context is cancelled, Shutdown runs the clean-ups and the task
 * threads are joined. The health handlers share only the Health block with the rest, so they never
 * need mu_.
 */
#include "pkg/runner/runner.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/duration.h"
#include "pkg/json/json.h"
#include "pkg/logger/logger.h"

namespace velto::runner {

// ---- Signals ------------------------------------------------------------------------------

namespace {

// Frames of the stack trace that Recover logs.
constexpr int kMaxStackFrames = 64;

// Global because a signal handler gets only the signal number and can reach no object. Both ends
// stay -1 if the pipe cannot be made, and SignalWatch then installs nothing.
int gSignalPipe[2] = {-1, -1};
std::once_flag gPipeOnce;

// Runs in signal context, so it only calls write, which is async-signal-safe. The pipe does not
// block: when it is full the byte is dropped instead of hanging the interrupted thread.
void OnSignal(int signo) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!write(gSignalPipe[1], &b, 1);
  errno = saved;
}

std::string SignalName(int s) {
  switch (s) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(s);
  }
}

// Delivers the configured signals to `onSignal` (on a thread of its own) while it lives,
// and puts the previous dispositions back when it ends.
class SignalWatch {
 public:
  // Drains the pipe, installs the handlers, then starts the thread. A signal that lands before the
  // thread runs is not lost, because its byte waits in the pipe.
  SignalWatch(const std::vector<int>& signals, std::function<void(int)> onSignal)
      : signals_(signals), onSignal_(std::move(onSignal)) {
    std::call_once(gPipeOnce, [] {
      if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) gSignalPipe[0] = gSignalPipe[1] = -1;
    });
    if (gSignalPipe[0] < 0) return;
    unsigned char junk[64];
    while (read(gSignalPipe[0], junk, sizeof(junk)) > 0) {
    }  // nothing from an earlier Wait carries over
    old_.resize(signals_.size());
    for (size_t i = 0; i < signals_.size(); ++i) {
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      // Restartable system calls in other code resume after the handler instead of failing with
      // EINTR.
      sa.sa_flags = SA_RESTART;
      sigaction(signals_[i], &sa, &old_[i]);
    }
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  // Puts the dispositions back, then wakes Loop through the eventfd and joins it, so onSignal_
  // cannot run once this returns. The descriptor is closed last because the thread polls it until
  // then.
  ~SignalWatch() {
    if (gSignalPipe[0] < 0) return;
    for (size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &old_[i], nullptr);
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof(one));
    thread_.join();
    close(stop_);
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        // SA_RESTART does not cover poll, so an interrupted call is made again here.
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the pipe, so bytes still waiting there are left unread once the watch is
      // ending.
      if (fds[1].revents != 0) return;
      unsigned char b = 0;
      if (read(gSignalPipe[0], &b, 1) == 1) onSignal_(b);
    }
  }

  std::vector<int> signals_;
  std::function<void(int)> onSignal_;
  std::vector<struct sigaction> old_;
  int stop_ = -1;
  std::thread thread_;
};

std::string CurrentStack() {
  void* frames[kMaxStackFrames];
  int n = backtrace(frames, kMaxStackFrames);
  // One malloc'ed block holds the array and its strings, so a single free releases it. On failure
  // it is null and each frame is logged as "?".
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  free(names);
  return out;
}

}  // namespace

RunOption WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](RunConfig& c) { c.Timeout = timeout; };
}

// Outside a catch block there is no current exception and nothing is logged. Otherwise the
// exception is rethrown here only to sort it by type and get at its text.
void Recover() {
  std::exception_ptr e = std::current_exception();
  if (!e) return;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  logger::Error("panic", "panic", what, "stack", CurrentStack());
}

// ---- Health state -------------------------------------------------------------------------

struct Runner::Health {
  // Set by WaitWith and left true through the shutdown, so the live route keeps answering 200
  // while the ready route has turned to 503.
  std::atomic<bool> started{false};
  std::atomic<bool> shuttingDown{false};
  mutable std::shared_mutex mu;
  std::map<std::string, ReadinessCheck> checks;  // guarded by mu
  std::atomic<int64_t> checkTimeoutNs{
      std::chrono::duration_cast<std::chrono::nanoseconds>(defaultCheckTimeout).count()};
};

// ---- Runner -------------------------------------------------------------------------------

std::unique_ptr<Runner> New() { return std::make_unique<Runner>(); }

Runner::Runner() : health_(std::make_shared<Health>()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// The threads are swapped out under mu_ but joined without it: a task may call Spawn or Defer,
// which lock mu_, and a join made under the lock would then deadlock. After a finished WaitWith
// the list is already empty.
Runner::~Runner() {
  cancel_();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

// The state test and the insertion share one lock, so a task is either in tasks_ before the
// shutdown begins, where the later swap finds it, or it is refused. An empty function is ignored
// too.
void Runner::Spawn(RunFunc task) {
  std::lock_guard lock(mu_);
  if (state_ == State::kShuttingDown || !task) return;
  tasks_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    // Is also matches a wrapped cancellation, which is how a task normally ends after cancel_.
    if (err && !errors::Is(err, Canceled())) {
      logger::Error("runner task failed", "error", err);
      Offer(err);
    }
  });
}

// Works before anyone waits: a task that fails early leaves its error in errCh_, and the wait
// condition in WaitWith then holds at once.
void Runner::Offer(Error err) {
  std::lock_guard lock(wakeMu_);
  if (errCh_) return;  // room for one: later errors are dropped
  errCh_ = std::move(err);
  wake_.notify_all();
}

void Runner::Append(std::vector<ShutdownFunc> fns) {
  if (fns.empty()) return;
  std::lock_guard lock(mu_);
  if (state_ == State::kShuttingDown) return;
  for (auto& f : fns) cleanups_.push_back(std::move(f));
}

Error Runner::WaitWith(const Context& ctx, const std::vector<RunOption>& opts) {
  RunConfig cfg;
  for (const auto& o : opts) {
    if (o) o(cfg);
  }
  {
    std::unique_lock lock(mu_);
    // Tested and changed under the same lock, so of two concurrent calls only one gets past.
    if (state_ == State::kRunning) {
      lock.unlock();
      logger::Error("runner already running");
      return errors::New("runner is already running");
    }
    state_ = State::kRunning;
    health_->started = true;
    if (cfg.ReadinessTimeout.count() > 0) health_->checkTimeoutNs = cfg.ReadinessTimeout.count();
  }
  // The signals are caught before the line that says the wait began: a signal sent by
  // someone who waited for that line must not meet the default disposition and end the
  // process.
  std::optional<int> signal;
  // This flag and signal are declared before watch and so destroyed after it. Its thread may call
  // the lambda until its destructor has joined it.
  bool ctxDone = false;
  SignalWatch watch(cfg.Signals, [&](int s) {
    std::lock_guard lock(wakeMu_);
    // The first signal is kept. The watch lives until the return, so one caught during the
    // shutdown changes nothing.
    if (!signal) signal = s;
    wake_.notify_all();
  });
  logger::Info("runner wait started", "timeout", cfg.Timeout, "readiness_timeout",
               cfg.ReadinessTimeout);
  AfterFuncHandle onCtx = ctx.AfterFunc([&] {
    std::lock_guard lock(wakeMu_);
    ctxDone = true;
    wake_.notify_all();
  });

  Error cause;
  std::string reason;
  {
    std::unique_lock lock(wakeMu_);
    // The condition is tested before sleeping, so an event that came earlier is not missed. If
    // several hold at once, a task error wins over the context, and the context over a signal.
    wake_.wait(lock, [&] { return errCh_.has_value() || ctxDone || signal.has_value(); });
    if (errCh_) {
      cause = *errCh_;
      errCh_.reset();
      reason = "error";
    } else if (ctxDone) {
      reason = "context";
    } else {
      reason = "signal";
    }
  }
  onCtx.Stop();
  if (reason == "context") {
    logger::Info("runner context canceled", "error", ctx.Err());
  } else if (reason == "signal") {
    logger::Info("runner shutdown signal received", "signal", SignalName(*signal));
  }
  if (cause) logger::Error("runner shutdown triggered by task error", "error", cause);
  logger::Info("runner shutting down", "reason", reason);

  // Tasks are told to stop first, so they can wind down while the clean-ups run. The clean-up
  // context starts from Background because ctx may already have ended and would leave no time.
  cancel_();
  auto [shutdownCtx, release] = WithTimeout(Context::Background(), cfg.Timeout);
  std::vector<Error> cleanupErrs = Shutdown(shutdownCtx);

  // Joined after the clean-ups, since closing a resource may be what lets a task return. The
  // time-out does not bound this join.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();

  Error result;
  // A lone cause is returned as it is, so the caller can compare it with the task's own error.
  // With failed clean-ups the cause comes first in the joined error.
  if (cause && !cleanupErrs.empty()) {
    std::vector<Error> all{cause};
    all.insert(all.end(), cleanupErrs.begin(), cleanupErrs.end());
    result = errors::Join(std::move(all));
  } else if (cause) {
    result = cause;
  } else if (!cleanupErrs.empty()) {
    result = errors::Join(std::move(cleanupErrs));
  }
  if (result) {
    logger::Error("runner shutdown failed", "error", result);
  } else {
    logger::Info("runner shutdown complete");
  }
  release();
  return result;
}

// Works on a copy without holding mu_, so a clean-up may call Spawn or Defer, which then see
// kShuttingDown and do nothing. A failure does not stop the remaining ones.
std::vector<Error> Runner::Shutdown(const Context& ctx) {
  std::vector<ShutdownFunc> cleanups;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kShuttingDown) return {};
    state_ = State::kShuttingDown;
    health_->shuttingDown = true;
    cleanups = cleanups_;
  }
  std::vector<Error> errs;
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
    // Wrap turns an empty CloseFunc into a null entry, which is passed over here.
    if (!*it) continue;
    if (Error err = (*it)(ctx)) {
      logger::Error("runner cleanup failed", "error", err);
      errs.push_back(std::move(err));
    }
  }
  return errs;
}

// ---- Health routes ------------------------------------------------------------------------

namespace {

// Null or empty checks leave out the "checks" key, giving {"status":"ok"}. Otherwise the names
// come out in the map's ascending order.
void WriteHealthResponse(httpserver::ResponseWriter& w, int status, std::string_view text,
                         const std::map<std::string, std::string>* checks) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("status");
  jw.String(text);
  if (checks != nullptr && !checks->empty()) {
    jw.Key("checks");
    jw.BeginObject();
    for (const auto& [name, result] : *checks) {
      jw.Key(name);
      jw.String(result);
    }
    jw.EndObject();
  }
  jw.EndObject();
  std::string body = jw.Take();
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

void Runner::RegisterHealth(httpserver::ServeMux& mux, const std::vector<std::string>& prefixes) {
  std::string base = "/health";
  if (!prefixes.empty()) {
    // "/x//" becomes "/x". Both "/" and "" end up empty, which gives routes such as "/live".
    base = prefixes.front();
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  logger::Info("registering health endpoints", "base", base);
  // The handlers hold this pointer and not the Runner, so a request served after the Runner is
  // gone still finds its Health.
  std::shared_ptr<Health> h = health_;
  auto live = [h](httpserver::ResponseWriter& w, httpserver::Request&) {
    if (h->started) {
      WriteHealthResponse(w, 200, "ok", nullptr);
    } else {
      WriteHealthResponse(w, 503, "not started", nullptr);
    }
  };
  mux.Handle("GET " + base + "/live", live);
  mux.Handle("GET " + base + "/ready", [h](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!h->started) return WriteHealthResponse(w, 503, "not started", nullptr);
    if (h->shuttingDown) return WriteHealthResponse(w, 503, "shutting down", nullptr);
    std::map<std::string, ReadinessCheck> checks;
    {
      // Copied so that a slow check does not hold the lock against AddReadinessCheck. A check
      // added meanwhile counts from the next request.
      std::shared_lock lock(h->mu);
      checks = h->checks;
    }
    if (checks.empty()) return WriteHealthResponse(w, 200, "ok", nullptr);
    auto timeout = std::chrono::nanoseconds(h->checkTimeoutNs.load());
    // Every check on its own thread; each writes only its own slot.
    std::vector<std::pair<std::string, Error>> results(checks.size());
    std::vector<std::thread> threads;
    size_t i = 0;
    for (auto& [name, check] : checks) {
      results[i].first = name;
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid because the threads are joined below, and results already has its full size, so no
      // slot moves. An empty check counts as passed.
      threads.emplace_back([&, i, check = check] {
        auto [cctx, cancel] = WithTimeout(r.Context(), timeout);
        results[i].second = check ? check(cctx) : Error();
        cancel();
      });
      ++i;
    }
    for (auto& t : threads) t.join();
    std::map<std::string, std::string> out;
    bool failed = false;
    // One failure turns the whole answer into 503, but the passing checks are still listed as
    // "ok".
    for (auto& [name, err] : results) {
      if (err) failed = true;
      out[name] = err ? err.Text() : "ok";
    }
    WriteHealthResponse(w, failed ? 503 : 200, failed ? "fail" : "ok", &out);
  });
  mux.Handle("GET " + base + "/startup", live);
}

void Runner::AddReadinessCheck(std::string name, ReadinessCheck check) {
  std::unique_lock lock(health_->mu);
  health_->checks[std::move(name)] = std::move(check);
}

}  // namespace velto::runner
