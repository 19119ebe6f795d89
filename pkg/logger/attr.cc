/*
 * Turns values, levels and times into the text a log line shows, and builds ordinary members for a
 * group kept as a MemberList. Value::Text picks a form by kind and calls itself for the members of
 * a group. All time text comes from one formatter that fills a caller's buffer; the forms that
 * return or extend a string are wrappers around it. Two things outlast a call: a per-thread cache
 * of the last formatted second, and the members a listed group builds once.
 */
#include "pkg/logger/attr.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace velto::logger {
namespace {

// Floats in the shortest form that reads back, with an exponent only for very small or
// large magnitudes (below 1e-4, or 1e6 and above): 0.25, 1500, 1.5e+06.
std::string FormatFloat(double v) {
  // NaN and the infinities have no exponent to find below, so they must leave first.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  int exp = 0;
  auto e = s.find('e');
  // from_chars takes a minus sign but no plus, so a '+' is stepped over: "1.5e+06" is read from
  // "06" and gives 6, "1e-05" from "-05" and gives -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // Zero is "0e+00", so its exponent 0 sends it on to the fixed form.
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr - fixed);
}

std::string FormatTime(SystemTime t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

}  // namespace

namespace internal {

size_t FormatTime(char* out, SystemTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down, not towards zero, so that millis stays in 0..999 before 1970 too: ms = -1 gives
  // secs = -1000 / 1000 = -1 and millis = 999.
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  // Lines come many to a second: the date and time of day are formatted once a second.
  thread_local std::time_t cachedSecs = std::numeric_limits<std::time_t>::min();
  // Holds the text of cachedSecs up to and including the dot; being per thread, it needs no lock.
  thread_local char cached[48];
  thread_local size_t cachedLen = 0;
  if (secs != cachedSecs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    int n =
        std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted, which can exceed what it stored, so the length is
    // capped at the 47 characters that fit.
    cachedLen = n > 0 ? std::min(static_cast<size_t>(n), sizeof cached - 1) : 0;
    cachedSecs = secs;
  }
  // At most 47 cached bytes, three digits and the 'Z' are written, 51 in all; no terminating zero
  // follows, so callers must use the returned length.
  static_assert(sizeof cached - 1 + 4 <= kMaxTimeText);
  std::memcpy(out, cached, cachedLen);
  char* p = out + cachedLen;
  p[0] = static_cast<char>('0' + millis / 100);
  p[1] = static_cast<char>('0' + millis / 10 % 10);
  p[2] = static_cast<char>('0' + millis % 10);
  p[3] = 'Z';
  return cachedLen + 4;
}

}  // namespace internal

void AppendTime(std::string& out, SystemTime t) {
  char text[internal::kMaxTimeText];
  out.append(text, internal::FormatTime(text, t));
}

namespace internal {

const std::vector<Attr>& ListedGroup::Members() const {
  // The first caller fills members_ while concurrent ones wait; later calls return the same
  // vector. A list that views other storage is read here, not when the group was made.
  std::call_once(once_, [this] {
    struct Collect final : MemberList::Visitor {
      std::vector<Attr>& out;
      explicit Collect(std::vector<Attr>& o) : out(o) {}
      void Text(std::string_view key, std::string_view value) override {
        out.emplace_back(std::string(key), value);
      }
      void Int(std::string_view key, int64_t value) override {
        out.emplace_back(std::string(key), value);
      }
      void Time(std::string_view key, SystemTime value) override {
        out.emplace_back(std::string(key), value);
      }
      void Elapsed(std::string_view key, Duration value) override {
        out.emplace_back(std::string(key), value);
      }
    } collect(members_);
    list_->Visit(collect);
  });
  return members_;
}

}  // namespace internal

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a number cast to Level that matches none of the four.
  return "INFO";
}

Level ParseLevel(std::string_view text) {
  // isspace is defined only for unsigned char values and EOF, so bytes above 127 must not arrive
  // as negative chars.
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::kEmpty:
      return "";
    case Kind::kString:
      return string();
    case Kind::kInt:
      return std::to_string(int64());
    case Kind::kUint:
      return std::to_string(uint64());
    case Kind::kDouble:
      return FormatFloat(float64());
    case Kind::kBool:
      return boolean() ? "true" : "false";
    case Kind::kDuration:
      return FormatDuration(duration());
    case Kind::kTime:
      return FormatTime(time());
    case Kind::kError:
      return error().Text();
    case Kind::kGroup: {
      std::string out = "[";
      // A nested group brings its own brackets: a=1 beside a group b holding c=2 gives "[a=1
      // b=[c=2]]".
      for (size_t i = 0; i < group().size(); ++i) {
        if (i) out += ' ';
        out += group()[i].key + "=" + group()[i].value.Text();
      }
      return out + "]";
    }
    case Kind::kSteps: {
      std::string out = "[";
      for (size_t i = 0; i < steps().size(); ++i) {
        if (i) out += ' ';
        out += "{Message:" + steps()[i].Message + " Location:" + steps()[i].Location + "}";
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace velto::logger
