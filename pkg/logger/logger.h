// The process logger: key=value text lines on standard error, and per-request wide events.
//
//   logger::Info("server listening", "addr", addr, "port", 7070);
//   logger::Error("runner task failed", "error", err);   // layered errors add their steps
//   logger::Warn("slow query", logger::Attr{"took", elapsed});
//
//   auto [ctx2, event] = logger::StartWideEvent(ctx, "request", "method", "GET");
//   event->Set("status", 200);
//   event->SetError(err);
//   event->End();          // written once, if the sampler keeps it
//
// Start-up (before serving) may change the process-wide chain:
//   logger::AddBaseAttrs(logger::Group("instance", "id", id, "region", region));
//   logger::AddHandler(exporter);      // gets records by its own Enabled, not the text level
//   logger::SetSampler(std::make_shared<logger::TailSampler>(1s, 0.1));
//
// The text handler's minimum level comes from VELTO_LOG_LEVEL (debug, info, warn/warning,
// error; anything else is info), read once when the logger is first used. It writes
//   time=2026-01-02T15:04:05.000Z level=INFO source=/src/pkg/x/x.cc:42 msg="server listening"
//   addr=0.0.0.0 port=7070
// (see NewTextHandler in handler.h for quoting and groups).
//
// Thread-safe. Logging reads an immutable snapshot of the chain through one atomic pointer;
// a call below every handler's level costs one relaxed atomic load and does no formatting.
// AddHandler, AddBaseAttrs and SetSampler serialise on one lock and publish a new snapshot;
// old snapshots stay alive for the life of the process, so no reader ever waits or races.
#pragma once

#include <atomic>
#include <climits>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/attr.h"
#include "pkg/logger/event.h"
#include "pkg/logger/handler.h"

namespace velto::logger {

// The message of a log call together with its call site (captured without macros).
struct MessageAt {
  MessageAt(const char* m, std::source_location w = std::source_location::current())
      : text(m), where(w) {}
  MessageAt(std::string_view m, std::source_location w = std::source_location::current())
      : text(m), where(w) {}
  MessageAt(const std::string& m, std::source_location w = std::source_location::current())
      : text(m), where(w) {}
  std::string_view text;
  std::source_location where;
};

namespace internal {
// The lowest level any handler of the chain accepts; INT_MIN until the logger is set up.
extern std::atomic<int> gMinLevel;
void Emit(Level level, std::string_view message, std::source_location where,
          std::vector<Attr> attrs);
void AddBaseAttrList(std::vector<Attr> attrs);
}  // namespace internal

// Whether a record of `level` would reach any handler.
inline bool Enabled(Level level) {
  return static_cast<int>(level) >= internal::gMinLevel.load(std::memory_order_relaxed);
}

// Logs at `level` with alternating keys and values (or ready Attrs) as attributes.
template <class... Args>
void Log(Level level, MessageAt message, Args&&... args) {
  if (!Enabled(level)) return;
  internal::Emit(level, message.text, message.where, Attrs(std::forward<Args>(args)...));
}
template <class... Args>
void Debug(MessageAt message, Args&&... args) {
  Log(Level::kDebug, message, std::forward<Args>(args)...);
}
template <class... Args>
void Info(MessageAt message, Args&&... args) {
  Log(Level::kInfo, message, std::forward<Args>(args)...);
}
template <class... Args>
void Warn(MessageAt message, Args&&... args) {
  Log(Level::kWarn, message, std::forward<Args>(args)...);
}
template <class... Args>
void Error(MessageAt message, Args&&... args) {
  Log(Level::kError, message, std::forward<Args>(args)...);
}

// Adds `handler` beside the current chain (a MultiHandler of the old chain and it). It sees
// records by its own Enabled, and none of the base attributes added before it.
void AddHandler(std::shared_ptr<Handler> handler);

// Binds attributes to every later record of the handlers present now.
template <class... Args>
void AddBaseAttrs(Args&&... args) {
  internal::AddBaseAttrList(Attrs(std::forward<Args>(args)...));
}

// Installs the sampler that End of every wide event consults (AlwaysSample at first).
void SetSampler(std::shared_ptr<const Sampler> sampler);

// The head of the current chain (the fault handler); for code that builds records itself.
std::shared_ptr<Handler> CurrentHandler();

// The minimum level of the text lines as the environment sets it (VELTO_LOG_LEVEL).
Level LevelFromEnv();

}  // namespace velto::logger
