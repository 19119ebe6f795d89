// The parts of the cache that do not depend on its key and value types: metrics, logs,
// timing entries, time texts and dump decoding. Not for use outside pkg/cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/clock/clock.h"

namespace velto::cache::internal {

Error CheckClock(const clock::Clock* clock);

// Counts store reads of one cache. The two series are looked up on the first read of each
// kind and kept, so a read costs one increment, and the family still appears only once a
// read happened. Thread-safe.
class ReadCounter {
 public:
  explicit ReadCounter(std::string resource) : resource_(std::move(resource)) {}
  void Count(bool found);

 private:
  std::string resource_;
  std::atomic<void*> hit_{nullptr};   // metrics::ReadsFamily::Series*
  std::atomic<void*> miss_{nullptr};  // metrics::ReadsFamily::Series*
};
void CountDeleted(const std::string& resource, const char* reason);
void CountRevalidations(const std::string& resource, int64_t n);
void SetSizeGauges(const std::string& resource, int64_t size, int64_t capacity);

// Runs `refresh` at once and then every `period` on a thread of its own; the returned
// function stops it (and is safe to call more than once).
std::function<void()> StartSizeGauges(std::chrono::seconds period, std::function<void()> refresh);

void WarnRevalidate(const char* message, const Error& err, const std::optional<std::string>& key);
void WarnRevalidateMany(const char* message, const Error& err,
                        const std::optional<std::string>& keys);

// "[a b c]": a list of keys as one text.
std::string ListText(const std::vector<std::string>& items);

// RFC 3339 with as many fractional digits as the time has (trailing zeros removed).
std::string FormatRFC3339Nano(clock::Time t);
Result<clock::Time> ParseRFC3339(std::string_view text);

// Decodes the object that Dump writes, calling `entry` for each member; the first error
// stops it. Errors read "failed to unmarshal cache data: ...".
using DumpEntryFn = std::function<Error(const std::string& key, const nlohmann::ordered_json& value,
                                        int hit, clock::Time fresh, clock::Time stale)>;
Error DecodeDump(std::string_view data, const DumpEntryFn& entry);

}  // namespace velto::cache::internal
