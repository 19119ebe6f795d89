// BufferedLineWriter: whole lines to a file descriptor, written in batches by a thread of its
// own, so that logging a line costs a copy instead of a system call (and the lock around it).
//
//   BufferedLineWriter out(fd);
//   out.Write("time=... msg=hello\n");   // one or more whole lines
//   out.Flush();                          // every line written so far is on `fd` now
//
// Lines reach the descriptor whole and in the order of Write, at the latest kFlushDelay after
// Write (sooner once kFlushBytes are pending). When the descriptor does not keep up and
// kMaxPendingBytes are pending, Write waits for room: no line is ever dropped. After
// SetDirect every Write goes to the descriptor before it returns.
//
// The process-wide writer of standard error (StderrWriter in handler.h) flushes and turns
// direct when the process exits (exit(), the end of main, quick_exit), and flushes, as far
// as a dying process can, when a signal ends it: a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) or a stop request nobody handles (SIGTERM, SIGINT, SIGHUP, SIGQUIT); signals
// that already have a handler or are ignored are left alone. Only SIGKILL (and a flush that
// takes longer than kFatalFlushSeconds, or a crash inside Write itself, which holds the lock
// the flush needs) can lose the last kFlushDelay of lines. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velto::logger {

// Longest a line waits in the buffer.
inline constexpr std::chrono::milliseconds kFlushDelay{10};
// Pending bytes that are written without waiting for kFlushDelay.
inline constexpr size_t kFlushBytes = 64 * 1024;
// Pending bytes at which Write waits for the descriptor.
inline constexpr size_t kMaxPendingBytes = 1024 * 1024;
// How long a process dying of a signal may spend writing what is pending (standard error
// may be a pipe that nobody reads); then SIGALRM ends it.
inline constexpr unsigned kFatalFlushSeconds = 2;

class BufferedLineWriter {
 public:
  explicit BufferedLineWriter(int fd);
  // Writes what is pending and stops the thread.
  ~BufferedLineWriter();
  BufferedLineWriter(const BufferedLineWriter&) = delete;
  BufferedLineWriter& operator=(const BufferedLineWriter&) = delete;

  void Write(std::string_view lines);
  // Returns once every line of an earlier Write is on the descriptor.
  void Flush();
  // Flushes; from then on Write writes at once.
  void SetDirect();
  // For a signal handler: writes what is pending unless another thread holds the buffer.
  void FlushFromSignal();

 private:
  void Loop();
  void FlushLocked(std::unique_lock<std::mutex>& lock);
  void WriteAll(std::string_view data) const;

  const int fd_;
  std::mutex mu_;
  std::condition_variable wake_;            // the thread waits here for lines
  std::condition_variable room_;            // writers wait here for a batch to finish
  std::string pending_;                     // guarded by mu_
  std::string batch_;                       // written by whoever set writing_
  bool writing_ = false;                    // guarded by mu_
  std::atomic<bool> batchInFlight_{false};  // writing_, for a signal handler
  bool idle_ = false;                       // the thread waits for any line; guarded by mu_
  bool delaying_ = false;                   // the thread waits out kFlushDelay; guarded by mu_
  bool direct_ = false;                     // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;
};

// The process-wide writer of standard error (never destroyed).
BufferedLineWriter& StderrBuffer();

}  // namespace velto::logger
