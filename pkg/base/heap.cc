#include "pkg/base/heap.h"

#include <malloc.h>

#include <algorithm>

// tcmalloc's C interface, present only when the program links tcmalloc.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
void MallocExtension_MarkThreadIdle() __attribute__((weak));
}

namespace velto {

HeapStats ReadHeapStats() {
  HeapStats h;
  if (MallocExtension_GetNumericProperty != nullptr) {
    MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &h.inUse);
    MallocExtension_GetNumericProperty("generic.heap_size", &h.system);
    MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &h.free);
    return h;
  }
  struct mallinfo2 mi = mallinfo2();
  h.inUse = mi.uordblks + mi.hblkhd;
  h.system = mi.arena + mi.hblkhd;
  h.free = mi.fordblks;
  return h;
}

void ReleaseFreeHeap() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

size_t ThreadHeapCacheBytes() {
  size_t bytes = 0;
  if (MallocExtension_GetNumericProperty != nullptr) {
    MallocExtension_GetNumericProperty("tcmalloc.current_total_thread_cache_bytes", &bytes);
  }
  return bytes;
}

void ReleaseThreadHeapCache() {
  if (MallocExtension_MarkThreadIdle != nullptr) MallocExtension_MarkThreadIdle();
}

HeapReleaser::HeapReleaser(std::chrono::nanoseconds interval, size_t minFree)
    : interval_(interval), minFree_(minFree), thread_([this] { Run(); }) {}

HeapReleaser::~HeapReleaser() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapReleaser::Run() {
  // glibc counts pages it gave back as free still, so the figure is compared with its lowest
  // point since the last release rather than with zero. What was free before the start is
  // given back at the first look.
  size_t low = 0;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, interval_, [&] { return stop_; })) {
    size_t free = ReadHeapStats().free;
    low = std::min(low, free);
    if (free - low < minFree_) continue;
    ReleaseFreeHeap();
    releases_.fetch_add(1, std::memory_order_relaxed);
    low = ReadHeapStats().free;
  }
}

void StartHeapRelease() {
  // Never destroyed: the thread ends with the process.
  static HeapReleaser* releaser = new HeapReleaser();
  (void)releaser;
}

}  // namespace velto
