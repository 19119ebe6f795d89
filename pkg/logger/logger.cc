/*
 * Keeps the process-wide handler chain and sampler behind atomic pointers, so that a log call
 * reads them without a lock once set up. Emit takes the published snapshot through Current, which
 * builds the default text chain on first use, and passes the record to its root. Changes take the
 * registry lock, derive a new chain from the old snapshot's inner part and publish it whole.
 * Current may take that same non-recursive lock, so the functions that change the chain or sampler
 * call it before locking.
 */
#include "pkg/logger/logger.h"

#include <cstdlib>
#include <mutex>

#include "pkg/logger/logger_testing.h"

namespace velto::logger {
namespace internal {
// INT_MIN lets the first log call pass the inline level check and reach Emit, which sets the
// logger up. Constant initialisation makes this hold even for logging from static constructors.
constinit std::atomic<int> gMinLevel{INT_MIN};
}  // namespace internal

namespace {

// One published state of the chain. Never changed and never freed once published.
struct Snapshot {
  std::shared_ptr<Handler> inner;  // the chain below the fault handler
  std::shared_ptr<Handler> root;   // the fault handler over inner
};

constinit std::atomic<const Snapshot*> gSnapshot{nullptr};
constinit std::atomic<const Sampler*> gSampler{nullptr};
constinit std::atomic<SteadyTime (*)()> gSteadyNow{nullptr};

struct Registry {
  std::mutex mu;  // serialises changes of the chain and the sampler
  // Everything ever published, kept so that readers never hold a freed pointer.
  std::vector<std::unique_ptr<const Snapshot>> snapshots;  // guarded by mu
  std::vector<std::shared_ptr<const Sampler>> samplers;    // guarded by mu
};

Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: logging works during exit
  return *r;
}

std::shared_ptr<Handler> DefaultTextHandler() {
  return NewTextHandler(LevelFromEnv(), StderrWriter());
}

constexpr Level kLevels[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};

// Publishes a new chain; caller holds Reg().mu.
void PublishLocked(std::shared_ptr<Handler> inner) {
  auto snap = std::make_unique<Snapshot>();
  // Copies `inner` before the next line moves it; in the other order the fault handler would wrap
  // null.
  snap->root = std::make_shared<FaultHandler>(inner);
  snap->inner = std::move(inner);
  // The levels are tried in ascending order, so the first one enabled is the minimum: text at
  // error beside an exporter at info gives info. If none is enabled, INT_MAX turns off every
  // level.
  int minLevel = INT_MAX;
  for (Level l : kLevels) {
    if (snap->root->Enabled(l)) {
      minLevel = static_cast<int>(l);
      break;
    }
  }
  // Release pairs with the acquire in Current, so a reader that sees the pointer also sees the
  // finished snapshot.
  gSnapshot.store(snap.get(), std::memory_order_release);
  internal::gMinLevel.store(minLevel, std::memory_order_relaxed);
  Reg().snapshots.push_back(std::move(snap));
}

void SetSamplerLocked(std::shared_ptr<const Sampler> sampler) {
  gSampler.store(sampler.get(), std::memory_order_release);
  Reg().samplers.push_back(std::move(sampler));
}

const Snapshot& Current() {
  const Snapshot* s = gSnapshot.load(std::memory_order_acquire);
  if (s) return *s;
  std::lock_guard lock(Reg().mu);
  // Looks again under the lock, because another thread may have published while this one waited.
  s = gSnapshot.load(std::memory_order_acquire);
  if (!s) {
    PublishLocked(DefaultTextHandler());
    if (!gSampler.load(std::memory_order_acquire)) {
      SetSamplerLocked(std::make_shared<AlwaysSample>());
    }
    s = gSnapshot.load(std::memory_order_acquire);
  }
  return *s;
}

}  // namespace

Level LevelFromEnv() {
  const char* v = std::getenv("VELTO_LOG_LEVEL");
  return ParseLevel(v ? v : "");
}

namespace internal {

void Emit(Level level, std::string_view message, std::source_location where,
          std::vector<Attr> attrs) {
  const Snapshot& snap = Current();
  // Checked again here because gMinLevel lets everything through before set-up and may lag behind
  // a chain swap.
  if (!snap.root->Enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, message, where, std::move(attrs)};
  snap.root->Handle(record).Ignore();
}

void AddBaseAttrList(std::vector<Attr> attrs) {
  Current();
  std::lock_guard lock(Reg().mu);
  // Binds to `inner`, not `root`, so that PublishLocked can put one new fault handler on top
  // instead of stacking them.
  PublishLocked(gSnapshot.load(std::memory_order_acquire)->inner->WithAttrs(std::move(attrs)));
}

const Handler& CurrentRoot() { return *Current().root; }

const Sampler& CurrentSampler() {
  Current();
  return *gSampler.load(std::memory_order_acquire);
}

SteadyTime SteadyNow() {
  // Loaded once, so that a concurrent change to null cannot fall between the test and the call.
  auto fn = gSteadyNow.load(std::memory_order_relaxed);
  return fn ? fn() : std::chrono::steady_clock::now();
}

}  // namespace internal

void AddHandler(std::shared_ptr<Handler> handler) {
  if (!handler) Panic("logger.AddHandler: nil handler");
  Current();
  std::lock_guard lock(Reg().mu);
  auto prev = gSnapshot.load(std::memory_order_acquire)->inner;
  PublishLocked(std::make_shared<MultiHandler>(
      std::vector<std::shared_ptr<Handler>>{std::move(prev), std::move(handler)}));
}

void SetSampler(std::shared_ptr<const Sampler> sampler) {
  if (!sampler) Panic("logger.SetSampler: nil sampler");
  Current();
  std::lock_guard lock(Reg().mu);
  SetSamplerLocked(std::move(sampler));
}

std::shared_ptr<Handler> CurrentHandler() { return Current().root; }

namespace testonly {

// The clock set by SetSteadyClock stays in place; only the chain and the sampler are replaced.
void Reset(std::shared_ptr<Handler> base) {
  Current();
  std::lock_guard lock(Reg().mu);
  PublishLocked(base ? std::move(base) : DefaultTextHandler());
  SetSamplerLocked(std::make_shared<AlwaysSample>());
}

void SetSteadyClock(SteadyTime (*now)()) { gSteadyNow.store(now, std::memory_order_relaxed); }

}  // namespace testonly
}  // namespace velto::logger
