// Batcher: the bounded, batching queue between the code that produces telemetry (request
// threads) and an exporter (the network).
//
//   Batcher<SpanData> b({.maxQueue = 2048, .maxBatch = 512, .interval = 15s}, exportFn, "spans");
//   b.Add(std::move(span));   // request thread: a short lock, never waits for the network
//   b.Shutdown(ctx);          // exports what is left, within ctx's deadline
//
// One background thread cuts the queue into batches of at most `maxBatch` items, when a full
// batch is waiting or `interval` has passed, holds at most `maxPendingBatches` cut batches
// awaiting export and exports them one at a time. A full queue refuses new items (or, with
// `dropOldest`, lets the oldest go) and counts them as dropped, so a collector that is
// down or slow costs bounded memory and never blocks a producer. How each export went and
// what was let go is told to the `monitor` of the options (export_monitor.h); without one,
// each failed export is reported through ReportError, and full-queue drops at most once a
// minute.
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/otel/export_monitor.h"
#include "pkg/otel/otlp_env.h"
#include "pkg/otel/report.h"

namespace velto::otel {

struct BatchOptions {
  size_t maxQueue = 2048;
  size_t maxBatch = 512;
  Duration interval = std::chrono::seconds(15);
  size_t maxPendingBatches = 1;
  Duration exportTimeout = std::chrono::seconds(30);
  bool dropOldest = false;
  // Told of every export and drop, the items counted as `signal`; may be null.
  std::shared_ptr<ExportMonitor> monitor;
  Signal signal = Signal::kTraces;
};

struct BatchStats {
  uint64_t dropped = 0;   // refused or evicted because the queue was full, or left at shutdown
  uint64_t failed = 0;    // handed to the exporter, which gave up on them
  uint64_t exported = 0;  // handed to the exporter, which succeeded
};

template <class T>
class Batcher {
 public:
  using ExportFn = std::function<Error(const Context&, std::vector<T>&)>;

  // `what` names the items in reports ("spans", "log records").
  Batcher(BatchOptions options, ExportFn exportFn, std::string what)
      : options_(options), export_(std::move(exportFn)), what_(std::move(what)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    lifeCtx_ = ctx;
    lifeCancel_ = cancel;
    worker_ = std::thread([this] { Run(); });
  }

  // Stops at once without exporting what is left (it counts as dropped). Call Shutdown
  // first to export it.
  ~Batcher() {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        stopping_ = true;
        auto [ctx, cancel] = WithCancel(Context::Background());
        cancel();
        finalCtx_ = ctx;
      }
    }
    lifeCancel_();
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Queues one item. Never waits for the network.
  void Add(T item) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= options_.maxQueue) {
      ++stats_.dropped;
      if (!options_.dropOldest || queue_.empty()) return;
      // A ring over the full queue: overwrite the oldest; CutBatch restores the order.
      queue_[oldest_] = std::move(item);
      oldest_ = (oldest_ + 1) % queue_.size();
      return;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() == options_.maxBatch) {
      lock.unlock();
      cv_.notify_all();
    }
  }

  // Exports everything queued now; returns when done or when ctx ends (then its error).
  Error ForceFlush(const Context& ctx) {
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Error();
      gen = ++flushRequested_;
      flushCtx_ = ctx;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    while (flushDone_ < gen && !stopping_) {
      if (ctx.Done()) return ctx.Err();
      doneCv_.wait_for(lock, kPollInterval);
    }
    return Error();
  }

  // Stops accepting items, exports what is queued within ctx's deadline and stops the
  // thread. When ctx ends first, an export in flight is abandoned, what is left is dropped
  // and ctx's error is returned. A second call does nothing and returns nil.
  Error Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Error();
      stopping_ = true;
      finalCtx_ = ctx;
    }
    cv_.notify_all();
    auto stop = ctx.AfterFunc([this] { lifeCancel_(); });
    worker_.join();
    std::lock_guard lock(mu_);
    return errors::Join(finalErrors_);
  }

  BatchStats Stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  static constexpr auto kPollInterval = std::chrono::milliseconds(50);
  // Drops are reported at most this often (and once more at shutdown), not per item.
  static constexpr auto kDropReportEvery = std::chrono::minutes(1);

  bool CutAllowed(bool timeUp, bool flushing) const {
    if (queue_.empty() || pending_.size() >= options_.maxPendingBatches) return false;
    return queue_.size() >= options_.maxBatch || timeUp || flushing || stopping_;
  }

  // Takes the oldest items (at most maxBatch) off the queue. The common case swaps the
  // whole queue for a spare buffer, so producers never wait while items are moved.
  std::vector<T> CutBatch(std::unique_lock<std::mutex>& lock) {
    if (oldest_ != 0) {
      std::rotate(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(oldest_), queue_.end());
      oldest_ = 0;
    }
    std::vector<T> batch;
    batch.swap(spare_);
    batch.swap(queue_);
    if (batch.size() > options_.maxBatch) {
      auto cut = batch.begin() + static_cast<ptrdiff_t>(options_.maxBatch);
      queue_.assign(std::make_move_iterator(cut), std::make_move_iterator(batch.end()));
      batch.erase(cut, batch.end());
    }
    // The next spare is allocated without the lock.
    lock.unlock();
    std::vector<T> spare;
    spare.reserve(options_.maxBatch);
    lock.lock();
    spare_.swap(spare);
    return batch;
  }

  // Tells how an export of `items` went; what a shutdown let go is its own report. Called
  // without mu_: the monitor logs, and the log pipeline may be this very batcher.
  void Tell(const Error& err, uint64_t items, bool atShutdown) {
    ExportMonitor* monitor = options_.monitor.get();
    if (!err) {
      if (monitor) monitor->ExportSucceeded(options_.signal);
    } else if (atShutdown) {
      if (monitor) monitor->DroppedAtShutdown(options_.signal, items);
    } else if (monitor) {
      monitor->ExportFailed(options_.signal, items, err);
    } else {
      ReportError(err);
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now() + options_.interval;
    uint64_t reportedDrops = 0;
    std::optional<std::chrono::steady_clock::time_point> lastDropReport;
    for (;;) {
      const bool timeUp = std::chrono::steady_clock::now() >= next;
      const bool flushing = flushRequested_ > flushDone_;
      if (stopping_ && finalCtx_.Done()) {
        // Out of time: let go of everything at once.
        uint64_t left = queue_.size();
        for (auto& b : pending_) left += b.size();
        queue_.clear();
        oldest_ = 0;
        pending_.clear();
        if (left > 0) {
          stats_.dropped += left;
          finalErrors_.push_back(errors::Wrap(
              finalCtx_.Err(), std::to_string(left) + " " + what_ + " not exported at shutdown"));
          if (options_.monitor) {
            lock.unlock();
            options_.monitor->DroppedAtShutdown(options_.signal, left);
            lock.lock();
          }
        }
        break;
      }
      while (CutAllowed(timeUp, flushing)) pending_.push_back(CutBatch(lock));
      if (timeUp) next = std::chrono::steady_clock::now() + options_.interval;
      if (options_.monitor && stats_.dropped > reportedDrops) {
        // The monitor spaces its own warnings.
        const uint64_t n = stats_.dropped - reportedDrops;
        reportedDrops = stats_.dropped;
        lock.unlock();
        options_.monitor->Dropped(options_.signal, n, errors::New(what_ + " queue full"));
        lock.lock();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (stats_.dropped > reportedDrops &&
          (!lastDropReport || now - *lastDropReport >= kDropReportEvery || stopping_)) {
        lastDropReport = now;
        Error dropped = errors::New("dropped " + std::to_string(stats_.dropped - reportedDrops) +
                                    " " + what_ + ": queue full");
        reportedDrops = stats_.dropped;
        lock.unlock();
        ReportError(dropped);
        lock.lock();
        continue;
      }
      if (!pending_.empty()) {
        std::vector<T> batch = std::move(pending_.front());
        pending_.pop_front();
        Context base = stopping_ ? finalCtx_ : flushing ? flushCtx_ : lifeCtx_;
        lock.unlock();
        auto [ctx, cancel] = WithTimeout(base, options_.exportTimeout);
        Error err = export_(ctx, batch);
        cancel();
        lock.lock();
        const bool atShutdown = stopping_;
        if (err) {
          stats_.failed += batch.size();
          if (atShutdown) finalErrors_.push_back(err);
        } else {
          stats_.exported += batch.size();
        }
        if (options_.monitor || (err && !atShutdown)) {
          lock.unlock();
          Tell(err, batch.size(), atShutdown);
          lock.lock();
        }
        continue;
      }
      if (queue_.empty() && flushing) {
        flushDone_ = flushRequested_;
        doneCv_.notify_all();
      }
      if (stopping_ && queue_.empty()) break;
      cv_.wait_until(lock, next, [&] {
        return stopping_ || flushRequested_ > flushDone_ ||
               (queue_.size() >= options_.maxBatch && pending_.size() < options_.maxPendingBatches);
      });
    }
    doneCv_.notify_all();
  }

  const BatchOptions options_;
  const ExportFn export_;
  const std::string what_;
  Context lifeCtx_;
  CancelFunc lifeCancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;      // wakes the worker
  std::condition_variable doneCv_;  // wakes ForceFlush
  std::vector<T> queue_;            // guarded by mu_
  std::vector<T> spare_;            // guarded by mu_; an empty buffer with capacity
  size_t oldest_ = 0;               // guarded by mu_; ring start once a dropOldest queue is full
  std::deque<std::vector<T>> pending_;  // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  Context finalCtx_;                    // guarded by mu_; the Shutdown context
  Context flushCtx_;                    // guarded by mu_; the latest ForceFlush context
  uint64_t flushRequested_ = 0;         // guarded by mu_
  uint64_t flushDone_ = 0;              // guarded by mu_
  BatchStats stats_;                    // guarded by mu_
  std::vector<Error> finalErrors_;      // guarded by mu_
  std::thread worker_;
};

}  // namespace velto::otel
