// The process's heap, whichever allocator serves it: the server links tcmalloc, the tests
// and tools glibc's malloc.
//
//   HeapStats h = ReadHeapStats();   // h.inUse, h.system
//   ReleaseFreeHeap();               // after a burst of large allocations
#pragma once

#include <cstddef>

namespace velto {

struct HeapStats {
  size_t inUse = 0;   // bytes of live allocations
  size_t system = 0;  // bytes the allocator holds from the system
};

HeapStats ReadHeapStats();
// Gives memory the allocator holds but does not use back to the system.
void ReleaseFreeHeap();

}  // namespace velto
