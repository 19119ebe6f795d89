// ShardLock: a reader-writer lock whose readers write only a cache line of their own.
//
//   auto& slot = lock.LockShared();   // many readers at once
//   ...read...
//   lock.UnlockShared(slot);
//   lock.Lock(); ...write...; lock.Unlock();
//
// A reader announces itself in one of kSlots counters (threads are spread over them) and then
// checks the writer flag; a writer raises the flag and waits until every counter is zero. So
// readers on different threads never write the same memory, and a read-mostly structure
// scales with the number of cores. Waiting spins with yields: both sides hold the lock only
// for a few hash-table operations. The slots also carry per-thread read statistics.
//
// Thread-safe. Not reentrant.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velto::cache {

class ShardLock {
 public:
  static constexpr size_t kSlots = 16;

  struct alignas(64) Slot {
    std::atomic<int> readers{0};
    std::atomic<uint64_t> hits{0};  // read statistics, written by the slot's threads only
    std::atomic<uint64_t> misses{0};
  };

  Slot& LockShared() {
    Slot& slot = slots_[ThreadSlot()];
    for (;;) {
      slot.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return slot;
      slot.readers.fetch_sub(1, std::memory_order_seq_cst);
      while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }
  void UnlockShared(Slot& slot) { slot.readers.fetch_sub(1, std::memory_order_release); }

  void Lock() {
    mu_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (auto& s : slots_) {
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void Unlock() {
    writer_.store(false, std::memory_order_release);
    mu_.unlock();
  }

  // Sums of the read statistics of every slot.
  uint64_t Hits() const { return Sum(&Slot::hits); }
  uint64_t Misses() const { return Sum(&Slot::misses); }

 private:
  static size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  uint64_t Sum(std::atomic<uint64_t> Slot::*member) const {
    uint64_t n = 0;
    for (const auto& s : slots_) n += (s.*member).load(std::memory_order_relaxed);
    return n;
  }

  alignas(64) std::atomic<bool> writer_{false};
  std::mutex mu_;  // orders writers
  std::array<Slot, kSlots> slots_;
};

// Holds a ShardLock exclusively for a scope.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(ShardLock& l) : l_(l) { l_.Lock(); }
  ~ExclusiveLock() { l_.Unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  ShardLock& l_;
};

// Holds a ShardLock shared for a scope.
class SharedLock {
 public:
  explicit SharedLock(ShardLock& l) : l_(l), slot_(l.LockShared()) {}
  ~SharedLock() { l_.UnlockShared(slot_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ShardLock::Slot& slot() { return slot_; }

 private:
  ShardLock& l_;
  ShardLock::Slot& slot_;
};

}  // namespace velto::cache
