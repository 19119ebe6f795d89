/*
 * Parses JSON text in one forward pass with a cursor and builds no document tree. Both entry
 * points wrap the text in a Reader and ask it for one token after another; a refused token ends
 * the parse, as nothing rewinds the cursor. The array reader hands over its list only once the
 * whole text has matched, while the object reader passes members to its callback as it goes.
 */
#include "pkg/db/types/fastjson.h"

#include <charconv>

#include "pkg/base/escape.h"
#include "pkg/base/utf8.h"

namespace velto::dbtype::internal {
namespace {

// Holds a view, not a copy, so the text must outlive it. The public token methods skip leading
// white space themselves.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void Space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    Space();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }

  // A JSON string; escapes decoded, UTF-8 passed through, control characters refused.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    out.clear();
    // Plain bytes are copied in runs: `start` marks the first byte not yet copied, and an escape
    // or the closing quote flushes the run before it.
    size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        if (!Escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool Int(int64_t& out) {
    Space();
    const char* b = s_.data() + i_;
    const char* e = s_.data() + s_.size();
    // Stops at the first byte that is not part of the number and reports a value outside int64 as
    // an error, so such numbers are declined as well.
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec != std::errc() || p == b) return false;
    // A fraction or exponent is not an integer: leave it to the full parser.
    if (p < e && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    if (*b == '0' && p - b > 1) return false;  // leading zeros
    // Three characters are needed here, so -0 passes while -01 is declined.
    if (*b == '-' && p - b > 2 && b[1] == '0') return false;
    i_ += static_cast<size_t>(p - b);
    return true;
  }

  bool Null() {
    Space();
    // Matches just the four letters; for nullx the caller's next Eat fails on the x.
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return true;
    }
    return false;
  }

 private:
  bool Hex4(uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int digit = HexDigit(s_[i_++]);
      if (digit < 0) return false;
      out = out << 4 | static_cast<uint32_t>(digit);
    }
    return true;
  }
  bool Escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (s_.substr(i_, 2) != "\\u") return false;
          i_ += 2;
          if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;  // a lone low surrogate: the full parser decides
        }
        AppendRune(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool FastStringArray(std::string_view text, std::vector<std::string>& out) {
  Reader r(text);
  std::vector<std::string> list;
  if (!r.Eat('[')) return false;
  if (!r.Eat(']')) {
    do {
      std::string s;
      if (!r.String(s)) return false;
      list.push_back(std::move(s));
    } while (r.Eat(','));
    if (!r.Eat(']')) return false;
  }
  if (!r.AtEnd()) return false;
  out = std::move(list);
  return true;
}

bool FastFlatObject(std::string_view text,
                    const std::function<bool(std::string_view key, FlatValue value)>& member) {
  Reader r(text);
  if (!r.Eat('{')) return false;
  if (!r.Eat('}')) {
    do {
      std::string key;
      if (!r.String(key) || !r.Eat(':')) return false;
      FlatValue value;
      if (r.Peek('"')) {
        std::string s;
        if (!r.String(s)) return false;
        value = std::move(s);
      } else if (r.Null()) {
        value = std::monostate{};
      } else {
        int64_t n = 0;
        if (!r.Int(n)) return false;
        value = n;
      }
      // Earlier members have already been delivered when a later one fails, so a caller must drop
      // what it gathered if the result is false.
      if (!member(key, std::move(value))) return false;
    } while (r.Eat(','));
    if (!r.Eat('}')) return false;
  }
  return r.AtEnd();
}

}  // namespace velto::dbtype::internal
