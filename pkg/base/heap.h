// The process's heap, whichever allocator serves it: the server links tcmalloc, the tests
// and tools glibc's malloc.
//
//   HeapStats h = ReadHeapStats();   // h.inUse, h.system, h.free
//   ReleaseFreeHeap();               // after a burst of large allocations
//   StartHeapRelease();              // once, at start-up: free pages go back on their own
//   ReleaseThreadHeapCache();        // by a long-lived thread that went quiet
//
// Neither allocator gives freed pages back to the system by itself in time: after a burst
// (many connections, large bodies) the process keeps its peak size although the heap in use
// is small again. The background release hands them back once the burst is over.
//
// Thread-safe: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velto {

struct HeapStats {
  size_t inUse = 0;   // bytes of live allocations
  size_t system = 0;  // bytes the allocator holds from the system
  size_t free = 0;    // bytes held free in pages ReleaseFreeHeap can give back
};

HeapStats ReadHeapStats();
// Gives memory the allocator holds but does not use back to the system.
void ReleaseFreeHeap();

// Free memory tcmalloc keeps in its per-thread caches (0 under glibc). ReleaseFreeHeap does
// not reach it: a thread hands its cache back itself, with ReleaseThreadHeapCache. Cheap
// enough to read every second.
size_t ThreadHeapCacheBytes();
// Hands the calling thread's cache back to the shared heap, from where ReleaseFreeHeap can
// return it to the system. Long-lived threads that freed much (event loops, workers) call
// it when they go quiet, or when the caches hold kThreadHeapCacheReleaseMin or more.
void ReleaseThreadHeapCache();
// Bytes in the threads' caches above which long-lived threads hand theirs back. A cache
// refills within microseconds under load, so handing it back once a second costs little.
inline constexpr size_t kThreadHeapCacheReleaseMin = 1 << 20;

// How often the background release looks at the heap.
inline constexpr std::chrono::seconds kHeapReleaseInterval{1};
// Free bytes the heap gained since the last release (or since its lowest point after it)
// that make the background release act. Kept well below what a settled server may exceed
// its resting size by.
inline constexpr size_t kHeapReleaseMinFree = 8 << 20;

// A thread that, every `interval`, gives the heap's free pages back to the system when the
// free bytes grew by `minFree` or more since their lowest point after the last release (so a
// steady level of free bytes that the allocator cannot give back costs nothing). Stops and
// joins in its destructor.
class HeapReleaser {
 public:
  explicit HeapReleaser(std::chrono::nanoseconds interval = kHeapReleaseInterval,
                        size_t minFree = kHeapReleaseMinFree);
  ~HeapReleaser();
  HeapReleaser(const HeapReleaser&) = delete;
  HeapReleaser& operator=(const HeapReleaser&) = delete;

  // Releases done so far.
  uint64_t releases() const { return releases_.load(std::memory_order_relaxed); }

 private:
  void Run();

  const std::chrono::nanoseconds interval_;
  const size_t minFree_;
  std::atomic<uint64_t> releases_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// Starts the process's one HeapReleaser with the default interval and threshold; later calls
// do nothing. It runs until the process ends.
void StartHeapRelease();

}  // namespace velto
