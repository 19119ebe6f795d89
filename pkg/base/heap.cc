#include "pkg/base/heap.h"

#include <malloc.h>

// tcmalloc's C interface, present only when the program links tcmalloc.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
}

namespace velto {

HeapStats ReadHeapStats() {
  HeapStats h;
  if (MallocExtension_GetNumericProperty != nullptr) {
    MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &h.inUse);
    MallocExtension_GetNumericProperty("generic.heap_size", &h.system);
    return h;
  }
  struct mallinfo2 mi = mallinfo2();
  h.inUse = mi.uordblks + mi.hblkhd;
  h.system = mi.arena + mi.hblkhd;
  return h;
}

void ReleaseFreeHeap() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

}  // namespace velto
