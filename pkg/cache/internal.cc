#include "pkg/cache/internal.h"

#include <cstdio>
#include <ctime>

#include "pkg/assert/assert.h"
#include "pkg/base/parse.h"
#include "pkg/cache/metrics/metrics.h"
#include "pkg/json/json.h"
#include "pkg/logger/logger.h"
#include "pkg/repeat/repeat.h"

namespace velto::cache::internal {

Error CheckClock(const clock::Clock* clock) {
  if (Error err = assert::All(assert::NotNil(clock, "clock is required"))) {
    return errors::Wrap(err, "invalid cache config");
  }
  return Error();
}

void ReadCounter::Count(bool found) {
  std::atomic<void*>& slot = found ? hit_ : miss_;
  auto* series = static_cast<metrics::ReadsFamily::Series*>(slot.load(std::memory_order_acquire));
  if (series == nullptr) {
    series = &metrics::ReadsFamily::WithLabelValues(resource_, found ? "true" : "false");
    slot.store(series, std::memory_order_release);
  }
  series->Increment();
}

void CountDeleted(const std::string& resource, const char* reason) {
  metrics::CacheDeleted.WithLabelValues(resource, reason).Increment();
}

void CountRevalidations(const std::string& resource, int64_t n) {
  metrics::CacheRevalidations.WithLabelValues(resource).Increment(static_cast<double>(n));
}

void SetSizeGauges(const std::string& resource, int64_t size, int64_t capacity) {
  metrics::CacheSize.WithLabelValues(resource).Set(static_cast<double>(size));
  metrics::CacheCapacity.WithLabelValues(resource).Set(static_cast<double>(capacity));
}

std::function<void()> StartSizeGauges(std::chrono::seconds period, std::function<void()> refresh) {
  return repeat::Every(period, std::move(refresh));
}

void WarnRevalidate(const char* message, const Error& err, const std::optional<std::string>& key) {
  if (key) {
    logger::Warn(message, "error", err.Text(), "key", *key);
  } else {
    logger::Warn(message, "error", err.Text());
  }
}

void WarnRevalidateMany(const char* message, const Error& err,
                        const std::optional<std::string>& keys) {
  if (keys) {
    logger::Warn(message, "error", err.Text(), "keys", *keys);
  } else {
    logger::Warn(message, "error", err.Text());
  }
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatRFC3339Nano(clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

namespace {
// The largest offset an RFC 3339 time may carry: 23:59.
constexpr uint64_t kMaxOffsetHours = 23;
constexpr uint64_t kMaxOffsetMinutes = 59;
}  // namespace

Result<clock::Time> ParseRFC3339(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return errors::New("parsing time \"" + s + "\": not an RFC 3339 time");
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t nanos = 0;
  size_t i = static_cast<size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // Two digits each, nothing else: a dump is outside input.
    uint64_t hh = 0, mm = 0;
    if (ParseUint(std::string_view(s).substr(i + 1, 2), hh) != ParseOutcome::kOk ||
        ParseUint(std::string_view(s).substr(i + 4, 2), mm) != ParseOutcome::kOk ||
        hh > kMaxOffsetHours || mm > kMaxOffsetMinutes) {
      return errors::New("parsing time \"" + s + "\": malformed time zone offset");
    }
    offset = static_cast<int64_t>(hh * 3600 + mm * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  }
  if (i != s.size()) return errors::New("parsing time \"" + s + "\": extra text");
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return clock::Time(std::chrono::duration_cast<clock::Time::duration>(
      std::chrono::nanoseconds(secs * 1000000000 + nanos)));
}

Error DecodeDump(std::string_view data, const DumpEntryFn& entry) {
  auto fail = [](const std::string& why) {
    return errors::New("failed to unmarshal cache data: " + why);
  };
  auto parsed = json::Parse(data);
  if (!parsed.ok())
    return errors::WrapWithText(parsed.error(),
                                "failed to unmarshal cache data: " + parsed.error().Text());
  if (!parsed->is_object()) return fail("cache data is not a JSON object");
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const auto& e = it.value();
    if (!e.is_object() || !e.contains("hit") || !e["hit"].is_number_integer() ||
        !e.contains("fresh") || !e["fresh"].is_string() || !e.contains("stale") ||
        !e["stale"].is_string()) {
      return fail("entry \"" + it.key() + "\" is not a cache entry");
    }
    int hit = e["hit"].get<int>();
    if (hit < 0 || hit > 2) return fail("entry \"" + it.key() + "\" has an unknown hit kind");
    auto fresh = ParseRFC3339(e["fresh"].get<std::string>());
    if (!fresh.ok()) return fail(fresh.error().Text());
    auto stale = ParseRFC3339(e["stale"].get<std::string>());
    if (!stale.ok()) return fail(stale.error().Text());
    static const nlohmann::ordered_json kNull;
    const auto& value = e.contains("value") ? e["value"] : kNull;
    if (Error err = entry(it.key(), value, hit, *fresh, *stale)) return fail(err.Text());
  }
  return Error();
}

}  // namespace velto::cache::internal
