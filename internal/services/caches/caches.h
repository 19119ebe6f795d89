// Package caches: the registry of the service's caches.
//
//   auto caches = caches::New({.Clock = &clock, .NodeID = instanceId, .Timing = hook});
//   keys::New({..., .KeyCache = caches->VerificationKeyByHash.get()});
//
// The one cache is the verification-key cache: key hash -> cached key row, fresh for 10
// seconds, served stale up to 10 minutes, at most 1,000,000 entries, of which negative entries
// (unknown hashes) at most a tenth and never at a known key's cost, traced. Its keys are
// hashes of secrets, so neither its spans nor its logs carry them.
//
// Thread-safe; the registry lives for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "internal/services/keys/db/cached_key.h"
#include "pkg/cache/cache.h"
#include "pkg/clock/clock.h"

namespace velto::caches {

inline constexpr std::chrono::seconds kVerificationKeyFresh{10};
inline constexpr std::chrono::minutes kVerificationKeyStale{10};
inline constexpr int64_t kVerificationKeyMaxSize = 1000000;
inline constexpr const char* kVerificationKeyResource = "verification_key_by_hash";

using KeyCache = cache::Cache<std::string, keys::db::CachedKey>;

struct Caches {
  std::unique_ptr<KeyCache> VerificationKeyByHash;
};

struct Config {
  clock::Clock* Clock = nullptr;  // must outlive the caches
  std::string NodeID;
  // How a cache operation inside a request is reported to its caller; the service hands in
  // the hook of its answers' timing header. Unset: nothing is timed.
  cache::TimingHook Timing;
};

// The cache's construction error, unchanged.
[[nodiscard]] Result<std::unique_ptr<Caches>> New(Config config);

// What to store after a load: "no rows" stores a negative entry, another error nothing,
// success the value.
cache::Op DefaultFindFirstOp(const Error& err);

}  // namespace velto::caches
