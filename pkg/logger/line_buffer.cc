#include "pkg/logger/line_buffer.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velto::logger {

BufferedLineWriter::BufferedLineWriter(int fd) : fd_(fd) {
  thread_ = std::thread([this] { Loop(); });
}

BufferedLineWriter::~BufferedLineWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  Flush();
}

void BufferedLineWriter::WriteAll(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken descriptor
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void BufferedLineWriter::Write(std::string_view lines) {
  std::unique_lock lock(mu_);
  if (direct_) {
    room_.wait(lock, [&] { return !writing_; });
    WriteAll(lines);
    return;
  }
  if (pending_.size() >= kMaxPendingBytes) {
    room_.wait(lock, [&] { return pending_.size() < kMaxPendingBytes || direct_; });
    if (direct_) {
      room_.wait(lock, [&] { return !writing_; });
      WriteAll(lines);
      return;
    }
  }
  pending_.append(lines);
  // Wake the thread only when it sleeps for want of lines, or when it waits out the delay
  // although enough is pending; otherwise it comes by itself.
  if (idle_ || (delaying_ && pending_.size() >= kFlushBytes)) {
    idle_ = delaying_ = false;
    wake_.notify_one();
  }
}

void BufferedLineWriter::FlushLocked(std::unique_lock<std::mutex>& lock) {
  room_.wait(lock, [&] { return !writing_; });  // an earlier batch goes first
  WriteAll(pending_);
  pending_.clear();
  room_.notify_all();
}

void BufferedLineWriter::Flush() {
  std::unique_lock lock(mu_);
  FlushLocked(lock);
}

void BufferedLineWriter::SetDirect() {
  std::unique_lock lock(mu_);
  FlushLocked(lock);
  direct_ = true;
}

void BufferedLineWriter::FlushFromSignal() {
  // The writing thread may be between two steps, or off the processor while it holds the
  // lock: wait for it a while (the alarm set by the caller bounds the whole handler). A batch
  // on its way out is older than what is pending, so it goes first. The lock is only tried:
  // its holder may be the thread that crashed, and may never let go.
  for (int i = 0; i < 1000; ++i) {
    if (!batchInFlight_.load(std::memory_order_acquire) && mu_.try_lock()) {
      if (!writing_) {
        WriteAll(pending_);
        pending_.clear();
        mu_.unlock();
        return;
      }
      mu_.unlock();
    }
    timespec pause{0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void BufferedLineWriter::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stop_) return;
      idle_ = true;
      wake_.wait(lock, [&] { return !pending_.empty() || stop_; });
      idle_ = false;
      continue;
    }
    if (pending_.size() < kFlushBytes && !stop_) {
      delaying_ = true;
      wake_.wait_for(lock, kFlushDelay, [&] { return pending_.size() >= kFlushBytes || stop_; });
      delaying_ = false;
    }
    if (pending_.empty()) continue;  // Flush wrote it all meanwhile
    writing_ = true;
    batchInFlight_.store(true, std::memory_order_release);
    batch_.swap(pending_);
    lock.unlock();
    WriteAll(batch_);
    batch_.clear();
    if (batch_.capacity() > kMaxPendingBytes) batch_.shrink_to_fit();
    lock.lock();
    writing_ = false;
    batchInFlight_.store(false, std::memory_order_release);
    room_.notify_all();
  }
}

namespace {

// Signals that end the process by default: a crash, or a request to stop that nobody
// handles (yet: the runner takes the stop signals over while it runs, and gives them back).
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
                                 SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr size_t kFatalSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
struct sigaction gPreviousAction[kFatalSignalCount];
std::atomic<BufferedLineWriter*> gStderr{nullptr};

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  alarm(kFatalFlushSeconds);
  if (BufferedLineWriter* w = gStderr.load(std::memory_order_acquire)) w->FlushFromSignal();
  alarm(0);
  for (size_t i = 0; i < kFatalSignalCount; ++i) {
    if (kFatalSignals[i] == sig) sigaction(sig, &gPreviousAction[i], nullptr);
  }
  errno = savedErrno;
  // A fault the processor raised happens again when the handler returns, now meeting the
  // previous disposition; any other signal (sent, abort, a terminal's ^C) is raised again.
  const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
  if (!fault || info == nullptr || info->si_code <= 0) raise(sig);
}

void FlushAtExit() { StderrBuffer().SetDirect(); }

}  // namespace

BufferedLineWriter& StderrBuffer() {
  static BufferedLineWriter* writer = [] {
    auto* w = new BufferedLineWriter(STDERR_FILENO);  // never destroyed: logging works at exit
    gStderr.store(w, std::memory_order_release);
    std::atexit(FlushAtExit);
    std::at_quick_exit(FlushAtExit);
    for (size_t i = 0; i < kFatalSignalCount; ++i) {
      // Only where the process would die: an ignored or handled signal stays as it is.
      if (sigaction(kFatalSignals[i], nullptr, &gPreviousAction[i]) != 0) continue;
      const struct sigaction& prev = gPreviousAction[i];
      if ((prev.sa_flags & SA_SIGINFO) != 0 || prev.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_sigaction = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigaction(kFatalSignals[i], &sa, nullptr);
    }
    return w;
  }();
  return *writer;
}

}  // namespace velto::logger
