#include "pkg/httpserver/worker_pool.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/base/heap.h"

namespace velto::httpserver::internal {

namespace {

// Reads a small /proc file whole into `buf`; the length read, or -1.
ssize_t ReadSmallFile(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n >= 0) buf[n] = '\0';
  return n;
}

class ProcProbe final : public ThreadProbe {
 public:
  std::optional<std::chrono::nanoseconds> Wanted(pid_t tid) override {
    // Nanoseconds on a processor, nanoseconds waiting on a run queue, time slices.
    char path[64];
    char buf[128];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", static_cast<int>(tid));
    if (ReadSmallFile(path, buf, sizeof(buf)) <= 0) return std::nullopt;
    unsigned long long ran = 0;
    unsigned long long queued = 0;
    if (std::sscanf(buf, "%llu %llu", &ran, &queued) != 2) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(ran + queued));
  }

  std::optional<bool> Blocked(pid_t tid) override {
    // The state is the field after the command name, which may itself hold ") ".
    char path[64];
    char buf[512];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    if (ReadSmallFile(path, buf, sizeof(buf)) <= 0) return std::nullopt;
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') return std::nullopt;
    return close[2] == 'S' || close[2] == 'D';
  }
};

}  // namespace

ThreadProbe& ProcThreadProbe() {
  static ProcProbe probe;
  return probe;
}

WorkerPool::Step WorkerPool::StepFor(double share, bool waiting, int threads, int minThreads,
                                     int maxThreads) {
  if (waiting && share < kBusyShare && threads < maxThreads) return Step::kGrow;
  // The processors are full: a thread more than needed only takes turns on them.
  if (share >= kSaturatedShare && threads > minThreads) return Step::kShrink;
  return Step::kKeep;
}

bool WorkerPool::Stuck(const std::vector<std::optional<bool>>& blocked) {
  return !blocked.empty() && std::all_of(blocked.begin(), blocked.end(),
                                         [](std::optional<bool> b) { return b.value_or(true); });
}

WorkerPool::WorkerPool(int minThreads, int maxThreads, int cpus,
                       std::chrono::nanoseconds idleRetire, ThreadProbe* probe)
    : minThreads_(std::max(1, minThreads)),
      maxThreads_(std::max(minThreads_, maxThreads)),
      cpus_(std::max(1, cpus)),
      idleRetire_(idleRetire),
      probe_(probe != nullptr ? *probe : ProcThreadProbe()) {
  sem_init(&ready_, 0, 0);
  std::lock_guard lock(mu_);
  for (int i = 0; i < minThreads_; ++i) SpawnLocked();
  watcher_ = std::thread([this] { WatchLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  watchCv_.notify_all();
  watcher_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    tids_.clear();
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  for (size_t i = 0; i < threads.size(); ++i) sem_post(&ready_);
  for (auto& t : threads) t.join();
  sem_destroy(&ready_);
}

void WorkerPool::SpawnLocked() {
  ++starting_;
  threads_.emplace_back([this] { Loop(); });
  tids_.push_back(0);
}

std::vector<pid_t> WorkerPool::ProbedTidsLocked() {
  size_t n = tids_.size();
  size_t take = std::min(n, static_cast<size_t>(kProbedThreads));
  std::vector<pid_t> out;
  out.reserve(take);
  if (probeFrom_ >= n) probeFrom_ = 0;
  for (size_t i = 0; i < take; ++i) {
    pid_t tid = tids_[(probeFrom_ + i) % n];
    if (tid != 0) out.push_back(tid);  // a thread still starting counts as idle
  }
  probeFrom_ += take;
  return out;
}

bool WorkerPool::WaitingLocked() const {
  // A thread still starting takes a job as soon as it runs: it counts as idle.
  return jobs_.size() > static_cast<size_t>(idle_ + starting_);
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Submit(std::function<void()> job) {
  bool wakeWatcher;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Once the watcher times a stall it looks again by itself: waking it on every job of a
    // busy pool would cost a context switch a request.
    wakeWatcher = !timing_ && WaitingLocked();
  }
  sem_post(&ready_);
  if (wakeWatcher) watchCv_.notify_one();
}

void WorkerPool::WatchLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  auto beyondMinimum = [&] { return static_cast<int>(threads_.size()) > minThreads_; };
  auto mayGrow = [&] { return static_cast<int>(threads_.size()) < maxThreads_; };
  // The /proc reads are slow next to a job: they run without the lock. Each reading is timed
  // on its own, at the middle of its read: timing a whole round of reads once, a watcher
  // kept off the processors between two reads moved every thread's span but one, by up to
  // a window, and a pool at full use looked idle enough to grow. A reading whose read took
  // longer than kReadSlack tells too little of when it was taken and is left out.
  auto readWanted = [&](const std::vector<pid_t>& tids) {
    std::vector<Reading> readings;
    readings.reserve(tids.size());
    for (pid_t tid : tids) {
      Clock::time_point before = Clock::now();
      std::optional<std::chrono::nanoseconds> wanted = probe_.Wanted(tid);
      Clock::time_point after = Clock::now();
      if (after - before > kReadSlack) wanted.reset();
      readings.push_back({wanted, before + (after - before) / 2});
    }
    return readings;
  };
  auto stuck = [&](const std::vector<pid_t>& tids) {
    std::vector<std::optional<bool>> blocked;
    blocked.reserve(tids.size());
    for (pid_t tid : tids) blocked.push_back(probe_.Blocked(tid));
    return Stuck(blocked);
  };
  // The window over which the threads' want of the processors is measured, the threads it
  // is measured on and their readings at its start.
  bool measuring = false;
  // The threads were found not all blocked in this window: no more looks until it ends, or
  // jobs that run longer than kStallTime would have the watcher read /proc every kStallTime.
  bool runnableSeen = false;
  Clock::time_point windowStart;
  std::vector<pid_t> windowTids;
  std::vector<Reading> windowReadings;
  for (;;) {
    // Nothing to watch while no job waits and the pool is at its minimum.
    if (!WaitingLocked() && !beyondMinimum()) measuring = false;
    watchCv_.wait(lock,
                  [&] { return stop_ || !retired_.empty() || WaitingLocked() || beyondMinimum(); });
    if (!retired_.empty()) {
      std::vector<std::thread> ended;
      ended.swap(retired_);
      lock.unlock();
      for (auto& t : ended) t.join();
      lock.lock();
    }
    if (stop_) return;
    if (!measuring) {
      measuring = true;
      runnableSeen = false;
      windowTids = ProbedTidsLocked();
      lock.unlock();
      windowReadings = readWanted(windowTids);
      windowStart = Clock::now();
      lock.lock();
      if (stop_) return;
    }
    uint64_t finished = finished_;
    timing_ = true;
    watchCv_.wait_for(lock, WaitingLocked() ? kStallTime : kBusyWindow, [&] { return stop_; });
    timing_ = false;
    if (stop_) return;
    if (!runnableSeen && WaitingLocked() && finished_ == finished && mayGrow()) {
      // No job finished. Stuck only if the threads wait on something else; threads that run,
      // or wait for a processor, would only share it with one more.
      std::vector<pid_t> tids = ProbedTidsLocked();
      lock.unlock();
      bool isStuck = stuck(tids);
      lock.lock();
      if (stop_) return;
      if (isStuck && WaitingLocked() && mayGrow()) {
        SpawnLocked();
        measuring = false;
        continue;
      }
      // Threads not yet running are looked at again at the next stall.
      runnableSeen = !isStuck && !tids.empty();
    }
    if (Clock::now() - windowStart < kBusyWindow) continue;
    lock.unlock();
    auto readings = readWanted(windowTids);
    lock.lock();
    measuring = false;
    if (stop_) return;
    // The threads read stand for all: a share of the processors is their mean want times
    // the pool's size. Threads that ended meanwhile drop out.
    double wantSum = 0;
    int read = 0;
    for (size_t i = 0; i < windowTids.size(); ++i) {
      const Reading& from = windowReadings[i];
      const Reading& to = readings[i];
      if (!from.wanted || !to.wanted || to.at <= from.at) continue;
      wantSum += static_cast<double>((*to.wanted - *from.wanted).count()) /
                 static_cast<double>((to.at - from.at).count());
      ++read;
    }
    if (read == 0) continue;  // nothing could be read: neither add nor end a thread on a guess
    int threads = static_cast<int>(threads_.size());
    double share = wantSum / read * threads / cpus_;
    switch (StepFor(share, WaitingLocked(), threads, minThreads_, maxThreads_)) {
      case Step::kGrow:
        SpawnLocked();
        break;
      case Step::kShrink:
        surplus_ = 1;
        break;
      case Step::kKeep:
        break;
    }
  }
}

bool WorkerPool::WaitReady() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(idleRetire_).count();
  deadline.tv_sec += static_cast<time_t>(wait / 1000000000);
  deadline.tv_nsec += static_cast<long>(wait % 1000000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  for (;;) {
    if (sem_clockwait(&ready_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;  // ETIMEDOUT
  }
}

void WorkerPool::RetireLocked() {
  auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  tids_.erase(tids_.begin() + (self - threads_.begin()));
  retired_.push_back(std::move(*self));
  threads_.erase(self);
  watchCv_.notify_one();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  --starting_;
  auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  // Not found when the pool ended before this thread ran: the destructor holds its handle.
  if (self != threads_.end()) tids_[self - threads_.begin()] = gettid();
  for (;;) {
    if (sem_trywait(&ready_) != 0) {
      ++idle_;
      lock.unlock();
      bool got = WaitReady();
      // Idle for a while: what its jobs freed goes back where the heap release finds it.
      if (!got) ReleaseThreadHeapCache();
      lock.lock();
      --idle_;
      if (!got) {
        if (jobs_.empty() && !stop_ && static_cast<int>(threads_.size()) > minThreads_) {
          RetireLocked();
          return;
        }
        continue;
      }
    }
    // A token with no job is one of the end: stopping, and nothing left to run.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before sleeping
    lock.lock();
    ++finished_;
    if (surplus_ > 0 && static_cast<int>(threads_.size()) > minThreads_) {
      --surplus_;
      RetireLocked();
      return;
    }
  }
}

}  // namespace velto::httpserver::internal
