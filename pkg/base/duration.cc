/*
 * Converts between a signed nanosecond count and its text form. Formatting fills a stack buffer
 * from its end towards its start, because division yields the lowest digit first; the helpers take
 * the current start index and return the new one, with the fraction removed before the whole part.
 * Parsing reads number-and-unit pairs from left to right into an unsigned nanosecond total and
 * applies the sign last.
 */
#include "pkg/base/duration.h"

#include <cstdint>
#include <limits>

namespace velto {
namespace {

// Writes v/10^prec with its fraction (trailing zeros removed) into the end of buf.
// Returns the new start index.
int FormatFrac(char* buf, int w, uint64_t v, int prec, uint64_t* out) {
  // Stays false while trailing zeros are divided away, then keeps later zeros. For v 1500000000
  // and prec 9, eight zeros are dropped, "5" and "." are written, and out receives 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *out = v;
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  // Subtracting in unsigned arithmetic gives the magnitude of INT64_MIN too, where negating n
  // itself would overflow.
  uint64_t u = n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before "s" for the unit prefix; plain seconds never reach this branch.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs" is two bytes in UTF-8.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // A larger unit appears only when nonzero, but the smaller ones then stay even at zero: 60s
    // gives "1m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return errors::New("time: invalid duration \"" + orig + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 plus a digit of up to 9 cannot exceed kMax.
      if (v > (kMax - 9) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      pre = true;
    }
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool overflow = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        post = true;
        // Digits beyond what f can hold are consumed but ignored, so a long fraction loses
        // precision instead of failing.
        if (overflow) continue;
        if (f > (kMax - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into two pairs.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return errors::New("time: missing unit in duration \"" + orig + "\"");
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return errors::New("time: unknown unit \"" + std::string(u) + "\" in duration \"" + orig + "\"");
    // Dividing the limit avoids overflow in the product: hours stop at 2562047.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, adding 500000000; parts below a nanosecond are truncated.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    // Both operands are at most kMax, so the unsigned sum cannot wrap before the check.
    total += v;
    if (total > kMax) return invalid();
  }
  int64_t r = static_cast<int64_t>(total);
  return Duration(neg ? -r : r);
}

}  // namespace velto
