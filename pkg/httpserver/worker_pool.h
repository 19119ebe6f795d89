// WorkerPool: the threads on which request handlers run. Internal to the server.
//
// Starts `minThreads` threads. Jobs run in arrival order on the first idle thread; when none
// is idle they wait. While jobs wait, the pool adds a thread (up to `maxThreads`) when the
// threads it has cannot keep the processors busy: no job finished for `kStallTime`, or the
// process used less than `kBusyShare` of its processors over `kBusyWindow`; and when the
// processors are full (`kSaturatedShare`), a thread beyond `minThreads` ends after its job.
// Handlers that block (on the control plane, say) so get as many threads as they need, while
// handlers that keep the processors busy get no more than help: on two processors a pool
// grown to one thread per request (64 under a 64-connection load) served a database-bound
// route a third slower than eight threads did, every extra runnable thread adding context
// switches and, for handlers that queue for the database's connections anyway, only waiting.
// A thread beyond `minThreads` that has had nothing to do for `kIdleRetire` ends too.
// Destroying the pool runs the jobs still queued and joins every thread. Thread-safe.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::httpserver::internal {

class WorkerPool {
 public:
  // How long waiting jobs see no job finish before the pool adds a thread.
  static constexpr std::chrono::milliseconds kStallTime{1};
  // Below this share of the processors' time over kBusyWindow, waiting jobs get another
  // thread. The window is long enough that a short lull does not count: threads, once
  // added, stay while there is work.
  static constexpr double kBusyShare = 0.75;
  static constexpr std::chrono::milliseconds kBusyWindow{20};
  // At or above this share while jobs wait, a thread beyond the minimum ends after its job.
  static constexpr double kSaturatedShare = 0.95;
  // How long a thread beyond the minimum stays without a job.
  static constexpr std::chrono::seconds kIdleRetire{10};

  // `cpus`: the processors the process may run on. `idleRetire`: kIdleRetire, shorter in
  // tests.
  WorkerPool(int minThreads, int maxThreads, int cpus,
             std::chrono::nanoseconds idleRetire = kIdleRetire);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  int Threads() const;

 private:
  void Loop();
  // Takes a token of `ready_`, waiting up to idleRetire_; false when none came.
  bool WaitReady();
  // While jobs wait, adds or ends threads by the rules above; joins ended threads.
  void WatchLoop();
  void SpawnLocked();
  // Jobs wait that no idle or starting thread will take.
  bool WaitingLocked() const;
  // Ends the calling worker: its handle goes to the watcher, which joins it.
  void RetireLocked();

  const int minThreads_;
  const int maxThreads_;
  const int cpus_;
  const std::chrono::nanoseconds idleRetire_;
  mutable std::mutex mu_;
  // One token a job, and one a thread when the pool ends: a worker takes a job only with a
  // token, so an idle worker sleeps and wakes on this alone. (Woken through a condition
  // variable, a worker got its lock back marked contended and paid a futex call to release
  // it: a system call a request.)
  sem_t ready_;
  std::condition_variable watchCv_;         // the watcher waits here for starvation or retirees
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  std::vector<std::thread> retired_;        // ended threads not joined yet; guarded by mu_
  std::thread watcher_;
  int idle_ = 0;           // guarded by mu_
  int starting_ = 0;       // spawned, not yet looking for a job; guarded by mu_
  int surplus_ = 0;        // threads to end after their job; guarded by mu_
  uint64_t finished_ = 0;  // jobs run to the end; guarded by mu_
  bool timing_ = false;    // the watcher is timing a stall (needs no wake-up); guarded by mu_
  bool stop_ = false;      // guarded by mu_
};

}  // namespace velto::httpserver::internal
