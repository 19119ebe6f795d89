/*
 * Does the cache's work that needs neither its key type nor its value type: checking the clock,
 * counting, logging and handling the times and entries of a dump. The counting functions pick
 * their metric series by the resource name. DecodeDump checks one entry after another, reads its
 * two times with ParseRFC3339 and passes it to a callback. An error can therefore come after
 * earlier entries were handed over, so a caller that must not restore in part has to hold them
 * back until it returns without one.
 */
#include "pkg/cache/internal.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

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

// Looks up the labelled series on the first read of each outcome and keeps its address, so later
// reads skip the lookup. Threads that meet an empty slot together each do the lookup and store the
// result, without a lock. The release store paired with the acquire load lets a thread that sees
// the address also see the series behind it.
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

// Takes a count, so that several refreshes can be added in one step.
void CountRevalidations(const std::string& resource, int64_t n) {
  metrics::CacheRevalidations.WithLabelValues(resource).Increment(static_cast<double>(n));
}

void SetSizeGauges(const std::string& resource, int64_t size, int64_t capacity) {
  metrics::CacheSize.WithLabelValues(resource).Set(static_cast<double>(size));
  metrics::CacheCapacity.WithLabelValues(resource).Set(static_cast<double>(capacity));
}

// The callback is moved into the repeating task, so whatever it refers to must live for as long as
// that task runs.
std::function<void()> StartSizeGauges(std::chrono::seconds period, std::function<void()> refresh) {
  return repeat::Every(period, std::move(refresh));
}

// Without a key the field is left out of the log line, not written as empty text.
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

// Gives "[a b]" for a and b, and "[]" for no items. Items are not quoted, so one with a space in
// it cannot be told from two; the text is for reading, not for parsing back.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// Writes the time in UTC with only as many fraction digits as it needs, in a form ParseRFC3339
// reads back.
std::string FormatRFC3339Nano(clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ns, secs
  // 0 and frac -1 become -1 and 999999999, which prints as 1969-12-31T23:59:59.999999999Z.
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
    // The fraction is not zero, so trimming stops at a digit before it can reach the point:
    // ".500000000" becomes ".5".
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
constexpr int64_t kNanosPerSecond = 1000000000;

// Exactly `width` ASCII digits at `at`, as a number; -1 when they are not there.
int FixedDigits(std::string_view s, size_t at, size_t width) {
  // The position is compared first, because the unsigned subtraction would wrap for a position
  // beyond the end.
  if (at > s.size() || s.size() - at < width) return -1;
  int n = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

}  // namespace

// "2006-01-02T15:04:05", a fraction of one digit or more, and "Z" or an offset "+hh:mm": each
// field has its fixed number of digits and its range (the day that of its month and year),
// and the time must fit the clock's nanoseconds since 1970 (years 1678 to 2261). A dump
// comes from outside, so nothing is taken on trust, and the sum is checked, not wrapped.
Result<clock::Time> ParseRFC3339(std::string_view text) {
  const std::string s(text);
  auto fail = [&s](std::string_view why) {
    return errors::New("parsing time \"" + s + "\": " + std::string(why));
  };
  const int year = FixedDigits(s, 0, 4), month = FixedDigits(s, 5, 2), day = FixedDigits(s, 8, 2),
            hour = FixedDigits(s, 11, 2), minute = FixedDigits(s, 14, 2),
            second = FixedDigits(s, 17, 2);
  // The digit checks must stay ahead of the separators: finding the seconds at 17 and 18 proves
  // the text has at least 19 characters, so the indexes up to 16 exist.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail("not an RFC 3339 time");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Month lengths and leap years are settled here: 2024-02-29 passes, 2025-02-29 does not.
  if (!date.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  int64_t nanos = 0;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read past but not counted, so the fraction is cut, not rounded,
      // and stays below one second.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return fail("fraction without digits");
    // Scales a short fraction up to nanoseconds: ".5" gives 5 and then eight more factors of ten,
    // 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // Two digits each, nothing else: a dump is outside input.
    uint64_t hh = 0, mm = 0;
    // The length is tested first, which keeps the reads after it inside the text. It also means
    // nothing can follow an offset, so "+01:00:00" is refused here and not as extra text.
    if (i + 6 != s.size() || s[i + 3] != ':' ||
        ParseUint(std::string_view(s).substr(i + 1, 2), hh) != ParseOutcome::kOk ||
        ParseUint(std::string_view(s).substr(i + 4, 2), mm) != ParseOutcome::kOk ||
        hh > kMaxOffsetHours || mm > kMaxOffsetMinutes) {
      return fail("malformed time zone offset");
    }
    // The product is made signed before the sign is applied. An offset ahead of UTC is positive
    // and is later subtracted to reach UTC.
    offset = static_cast<int64_t>(hh * 3600 + mm * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("missing time zone");
  }
  if (i != s.size()) return fail("extra text");

  // Four-digit years keep the seconds far inside int64; their nanoseconds are counted in 128
  // bits, which no four-digit year fills, and must then fit the clock's 64.
  const int64_t secs = std::chrono::sys_days(date).time_since_epoch().count() * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  const __int128 total = static_cast<__int128>(secs) * kNanosPerSecond + nanos;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) {
    return fail("time out of range");
  }
  return clock::Time(std::chrono::duration_cast<clock::Time::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(total))));
}

// Stops at the first entry that does not hold up, or at the first error from the callback, and
// gives either the same leading text. An empty object succeeds without calling it.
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
    // Each field is tested for presence before it is indexed, since indexing a constant JSON
    // object by a missing name is not allowed.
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
    // An entry without a value is passed on as JSON null. The constant is static, so the reference
    // taken below stays valid.
    static const nlohmann::ordered_json kNull;
    const auto& value = e.contains("value") ? e["value"] : kNull;
    if (Error err = entry(it.key(), value, hit, *fresh, *stale)) return fail(err.Text());
  }
  return Error();
}

}  // namespace velto::cache::internal
