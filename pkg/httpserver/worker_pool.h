// WorkerPool: the threads on which request handlers run. Internal to the server.
//
// Starts `minThreads` threads. Jobs run in arrival order on the first idle thread; when none
// is idle they wait. While jobs wait, the pool adds a thread (up to `maxThreads`) when the
// threads it has cannot keep the processors busy: no job finished for `kStallTime` while
// every thread looked at was blocked in the kernel, or its threads wanted less than
// `kBusyShare` of the processors over `kBusyWindow`; and when they want the processors whole
// (`kSaturatedShare`), a thread beyond `minThreads` ends after its job. A thread "wants" a
// processor while it runs and while it waits on a run queue for one: a process that other
// processes keep off the processors is not short of threads, and more would only add to the
// contention. (Counting only the processor time the process got, a pool on a busy host grew
// toward its maximum while its jobs were merely waiting their turn.)
// Handlers that block (on the control plane, say) so get as many threads as they need, while
// handlers that keep the processors busy get no more than help: on two processors a pool
// grown to one thread per request (64 under a 64-connection load) served a database-bound
// route a third slower than eight threads did, every extra runnable thread adding context
// switches and, for handlers that queue for the database's connections anyway, only waiting.
// A thread beyond `minThreads` that has had nothing to do for `kIdleRetire` ends too.
// Destroying the pool runs the jobs still queued and joins every thread. Thread-safe.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velto::httpserver::internal {

// What the pool learns of its threads from the kernel. The default reads /proc; tests give
// their own. Called from the watcher threads of the pools that use it.
class ThreadProbe {
 public:
  virtual ~ThreadProbe() = default;
  // Time the thread has run, or waited on a run queue for a processor, since it began;
  // nullopt when it cannot be read (it has ended, or /proc is not mounted).
  virtual std::optional<std::chrono::nanoseconds> Wanted(pid_t tid) = 0;
  // Whether the thread sleeps in the kernel (on a lock, a socket, a timer); nullopt as above.
  virtual std::optional<bool> Blocked(pid_t tid) = 0;
};

// Reads /proc/self/task/<tid>/{stat,schedstat}. Thread-safe.
ThreadProbe& ProcThreadProbe();

class WorkerPool {
 public:
  // How long waiting jobs see no job finish, their threads blocked, before the pool adds a
  // thread.
  static constexpr std::chrono::milliseconds kStallTime{1};
  // When the pool's threads wanted less than this share of the processors' time over
  // kBusyWindow, waiting jobs get another thread. The window is long enough that a short
  // lull does not count: threads, once added, stay while there is work.
  static constexpr double kBusyShare = 0.75;
  static constexpr std::chrono::milliseconds kBusyWindow{20};
  // At or above this share while jobs wait, a thread beyond the minimum ends after its job.
  static constexpr double kSaturatedShare = 0.95;
  // At most this many threads are read at each look (a different few each time); the share
  // of the rest is taken to be theirs.
  static constexpr int kProbedThreads = 64;
  // A reading of a thread's want that took longer than this is left out: the time it stands
  // for could be anywhere in its read, and a tenth of kBusyWindow is as far off as a share
  // may be.
  static constexpr std::chrono::microseconds kReadSlack = kBusyWindow / 10;
  // How long a thread beyond the minimum stays without a job.
  static constexpr std::chrono::seconds kIdleRetire{10};

  // What a window's share calls for, `threads` being the pool's size: kGrow below
  // kBusyShare while jobs wait and the pool is below `maxThreads`, kShrink at or above
  // kSaturatedShare while the pool is beyond `minThreads`, else kKeep.
  enum class Step : uint8_t { kKeep, kGrow, kShrink };
  static Step StepFor(double share, bool waiting, int threads, int minThreads, int maxThreads);
  // Whether a stall means the threads looked at are stuck, from whether each is blocked
  // (nullopt: it could not be read, which counts as blocked, so that without /proc a stall
  // alone decides). None looked at is not stuck: threads that have not run yet take a job as
  // soon as they do, and on a busy machine may take longer than a stall to get there.
  static bool Stuck(const std::vector<std::optional<bool>>& blocked);

  // `cpus`: the processors the process may run on. `idleRetire`: kIdleRetire, shorter in
  // tests. `probe`: ProcThreadProbe() when null; must outlive the pool.
  WorkerPool(int minThreads, int maxThreads, int cpus,
             std::chrono::nanoseconds idleRetire = kIdleRetire, ThreadProbe* probe = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  int Threads() const;

 private:
  // A thread's want of the processors, and when it was read.
  struct Reading {
    std::optional<std::chrono::nanoseconds> wanted;
    std::chrono::steady_clock::time_point at;
  };

  void Loop();
  // Takes a token of `ready_`, waiting up to idleRetire_; false when none came.
  bool WaitReady();
  // While jobs wait, adds or ends threads by the rules above; joins ended threads.
  void WatchLoop();
  void SpawnLocked();
  // Up to kProbedThreads threads' ids, a different few at each call.
  std::vector<pid_t> ProbedTidsLocked();
  // Jobs wait that no idle or starting thread will take.
  bool WaitingLocked() const;
  // Ends the calling worker: its handle goes to the watcher, which joins it.
  void RetireLocked();

  const int minThreads_;
  const int maxThreads_;
  const int cpus_;
  const std::chrono::nanoseconds idleRetire_;
  ThreadProbe& probe_;
  mutable std::mutex mu_;
  // One token a job, and one a thread when the pool ends: a worker takes a job only with a
  // token, so an idle worker sleeps and wakes on this alone. (Woken through a condition
  // variable, a worker got its lock back marked contended and paid a futex call to release
  // it: a system call a request.)
  sem_t ready_;
  std::condition_variable watchCv_;         // the watcher waits here for starvation or retirees
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  std::vector<pid_t> tids_;           // threads_[i]'s kernel id, 0 until it runs; guarded by mu_
  size_t probeFrom_ = 0;              // where ProbedTidsLocked starts next; guarded by mu_
  std::vector<std::thread> retired_;  // ended threads not joined yet; guarded by mu_
  std::thread watcher_;
  int idle_ = 0;           // guarded by mu_
  int starting_ = 0;       // spawned, not yet looking for a job; guarded by mu_
  int surplus_ = 0;        // threads to end after their job; guarded by mu_
  uint64_t finished_ = 0;  // jobs run to the end; guarded by mu_
  bool timing_ = false;    // the watcher is timing a stall (needs no wake-up); guarded by mu_
  bool stop_ = false;      // guarded by mu_
};

}  // namespace velto::httpserver::internal
