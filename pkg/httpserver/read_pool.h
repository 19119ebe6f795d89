// Read buffers from a per-thread pool: a connection takes a block when bytes are there to read
// and gives it back when it waits for the socket, so that a connection waiting for a request
// holds no read buffer, and a busy keep-alive connection neither allocates nor frees one per
// request. Internal to the server.
//
//   ReadPool::EnableOnThisThread();  // once, on each event loop's thread
//   beast::basic_flat_buffer<PooledAllocator<char>> buf;  // blocks come from the pool
//   PooledBlock block;  // or one block, taken with Take() and given back on Release()
//
// Blocks are kReadBlockBytes; a request for more goes to the allocator, as does everything on a
// thread the pool is not enabled on (a worker may drop the last reference to a connection).
// Each loop keeps at most kReadPoolMaxBlocks blocks, so that what a burst took goes back to
// the system. Thread-compatible per thread: each thread has its own pool.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace velto::httpserver::internal {

// The size of a pooled block: the most a read of a request head or body asks for at once.
inline constexpr size_t kReadBlockBytes = 16 * 1024;
// Blocks a loop keeps for reuse.
inline constexpr size_t kReadPoolMaxBlocks = 64;

class ReadPool {
 public:
  static void EnableOnThisThread() { Local().enabled_ = true; }
  // A block of at least `n` bytes; from the pool when `n` fits a block.
  static void* Allocate(size_t n) {
    ReadPool& p = Local();
    if (n > kReadBlockBytes) return ::operator new(n);
    if (!p.free_.empty()) {
      void* b = p.free_.back();
      p.free_.pop_back();
      return b;
    }
    return ::operator new(kReadBlockBytes);
  }
  static void Deallocate(void* b, size_t n) noexcept {
    if (b == nullptr) return;
    ReadPool& p = Local();
    if (n <= kReadBlockBytes && p.enabled_ && p.free_.size() < kReadPoolMaxBlocks) {
      p.free_.push_back(b);  // reserved below: never allocates
      return;
    }
    ::operator delete(b);
  }
  ~ReadPool() {
    for (void* b : free_) ::operator delete(b);
  }

 private:
  ReadPool() { free_.reserve(kReadPoolMaxBlocks); }
  static ReadPool& Local() {
    thread_local ReadPool pool;
    return pool;
  }
  std::vector<void*> free_;
  bool enabled_ = false;
};

// A standard allocator over ReadPool, for beast::basic_flat_buffer.
template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(ReadPool::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { ReadPool::Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const PooledAllocator<U>&) const noexcept {
    return false;
  }
};

// One pooled block, held from Take() to Release().
class PooledBlock {
 public:
  PooledBlock() = default;
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;
  ~PooledBlock() { Release(); }
  char* Take() {
    if (data_ == nullptr) data_ = static_cast<char*>(ReadPool::Allocate(kReadBlockBytes));
    return data_;
  }
  void Release() {
    ReadPool::Deallocate(data_, kReadBlockBytes);
    data_ = nullptr;
  }
  char* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
};

}  // namespace velto::httpserver::internal
