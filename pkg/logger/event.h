// Wide events: one log record per request that collects what the request did.
//
//   auto [ctx, event] = logger::StartWideEvent(parent, "request", "method", "POST");
//   logger::Set(ctx, "key_id", keyID);        // from anywhere holding the context
//   event->SetError(err);                     // nil errors are ignored
//   event->End();                             // the sampler decides; later Ends do nothing
//
// On End the record is written at info with the event's message when no error was recorded,
// else at error with the message "error". Its attributes are, in order: the group "errors"
// (per error "0", "1", ...: internal, public, code, steps; left out when empty), the group
// "log_meta" (start, duration), then the event's own attributes in the order added. The
// record's source is the code that started the event.
//
// An Event is thread-safe: Add, Set, SetError and End may be called from every thread that
// shares the request's context. Samplers are thread-safe and immutable.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/logger/attr.h"

namespace velto::logger {

// What a sampler may look at.
struct EventSummary {
  size_t errorCount = 0;
  Duration duration{};
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // True to write the event.
  virtual bool Sample(const EventSummary& event) const = 0;
};

// Keeps every event.
class AlwaysSample final : public Sampler {
 public:
  bool Sample(const EventSummary&) const override { return true; }
};

// Keeps every event that recorded an error, every event slower than SlowThreshold, and a
// random SampleRate fraction of the rest (1 keeps all, 0 none of them).
class TailSampler final : public Sampler {
 public:
  TailSampler(Duration slowThreshold, double sampleRate)
      : SlowThreshold(slowThreshold), SampleRate(sampleRate) {}
  bool Sample(const EventSummary& event) const override;

  const Duration SlowThreshold;
  const double SampleRate;
};

class Event {
 public:
  Event(std::string message, std::vector<Attr> attrs, std::source_location pc);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Appends attributes (alternating keys and values, or Attrs). Accepted after End, but
  // nothing added then is written.
  template <class... Args>
  void Add(Args&&... args) {
    AddList(Attrs(std::forward<Args>(args)...));
  }
  template <class... Args>
  void Set(Args&&... args) {
    AddList(Attrs(std::forward<Args>(args)...));
  }
  // Records a non-nil error; nil is ignored.
  void SetError(velto::Error err);
  // Measures the duration, asks the process sampler and writes the record; only the first
  // call does anything.
  void End();

  void AddList(std::vector<Attr> attrs);

 private:
  std::mutex mu_;
  const SystemTime start_;
  const SteadyTime startSteady_;
  Duration duration_{};  // guarded by mu_
  const std::string message_;
  std::vector<Attr> attrs_;           // guarded by mu_
  std::vector<velto::Error> errors_;  // guarded by mu_
  bool written_ = false;              // guarded by mu_
  const std::source_location pc_;

  // The record's log_meta group, read from start_ and duration_ where they are.
  struct LogMeta final : MemberList {
    explicit LogMeta(const Event& e) : event(e) {}
    void Visit(Visitor& v) const override {
      v.Time("start", event.start_);
      v.Elapsed("duration", event.duration_);
    }
    const Event& event;
  };
  const internal::ListedGroupOf<LogMeta> logMeta_{*this};
};

struct WideEvent {
  Context ctx;  // carries the event
  std::shared_ptr<Event> event;
};

// The message of StartWideEvent together with its call site.
struct EventMessageAt {
  EventMessageAt(const char* m, std::source_location w = std::source_location::current())
      : text(m), where(w) {}
  EventMessageAt(std::string m, std::source_location w = std::source_location::current())
      : text(std::move(m)), where(w) {}
  std::string text;
  std::source_location where;
};

namespace internal {
WideEvent StartWideEventList(const Context& ctx, EventMessageAt message, std::vector<Attr> attrs);
void SetList(const Context& ctx, std::vector<Attr> attrs);
}  // namespace internal

// Starts an event now, at the caller's location, with initial attributes.
template <class... Args>
WideEvent StartWideEvent(const Context& ctx, EventMessageAt message, Args&&... attrs) {
  return internal::StartWideEventList(ctx, std::move(message), Attrs(std::forward<Args>(attrs)...));
}

// Adds attributes to the event `ctx` carries; does nothing without one.
template <class... Args>
void Set(const Context& ctx, Args&&... attrs) {
  internal::SetList(ctx, Attrs(std::forward<Args>(attrs)...));
}

}  // namespace velto::logger
