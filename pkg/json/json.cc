#include "pkg/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/base/utf8.h"

namespace velto::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Bytes that stand for themselves inside a JSON string as the system writes it: printable
// ASCII but for the quote, the backslash and the HTML-sensitive <, > and &.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The length of the prefix of `s` that needs no escaping.
size_t PlainPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size() && kPlainByte[p[i]]) ++i;
  return i;
}

// Appends `lead`, then s quoted, then `trail` (0 for none), in one growth of `out`: the
// common case of a text with nothing to escape.
void AppendPlainQuoted(std::string& out, char lead, std::string_view s, char trail) {
  size_t at = out.size();
  size_t n = (lead != 0) + 2 + s.size() + (trail != 0);
  out.resize(at + n);
  char* d = out.data() + at;
  if (lead != 0) *d++ = lead;
  *d++ = '"';
  if (!s.empty()) std::memcpy(d, s.data(), s.size());
  d += s.size();
  *d++ = '"';
  if (trail != 0) *d = trail;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  size_t i = PlainPrefix(s);
  if (i == s.size()) return AppendPlainQuoted(out, 0, s, 0);
  out.reserve(out.size() + s.size() + 8);
  out += '"';
  size_t start = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      ++i;
      start = i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeRune(s.substr(i), &cp);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, cp);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for these; null is what a reader can still parse.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    // Shortest exponent form: e-07 -> e-7, e+21 stays e+21.
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (FirstAtTop()) {
    SetFirstAtTop(false);
  } else {
    out_ += ',';
  }
}

bool Writer::FirstAtTop() const {
  size_t level = depth_ - 1;
  if (level < 64) return (shallow_ >> level) & 1;
  return deep_[level - 64];
}

void Writer::SetFirstAtTop(bool first) {
  size_t level = depth_ - 1;
  if (level < 64) {
    uint64_t bit = uint64_t{1} << level;
    shallow_ = first ? (shallow_ | bit) : (shallow_ & ~bit);
    return;
  }
  deep_[level - 64] = first;
}

void Writer::Open(char c) {
  Separate();
  out_ += c;
  if (depth_ >= 64) deep_.push_back(true);
  ++depth_;
  SetFirstAtTop(true);
}

void Writer::Close(char c) {
  out_ += c;
  if (depth_ == 0) return;
  --depth_;
  if (depth_ >= 64) deep_.pop_back();
}

void Writer::Key(std::string_view k) {
  char lead = 0;
  if (after_key_) {
    after_key_ = false;
  } else if (depth_ > 0) {
    if (FirstAtTop()) {
      SetFirstAtTop(false);
    } else {
      lead = ',';
    }
  }
  after_key_ = true;
  if (PlainPrefix(k) == k.size()) return AppendPlainQuoted(out_, lead, k, ':');
  if (lead != 0) out_ += lead;
  AppendString(out_, k);
  out_ += ':';
}

void Writer::String(std::string_view v) {
  Separate();
  AppendString(out_, v);
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Raw(std::string_view encoded) {
  Separate();
  out_.append(encoded);
}

void Writer::Value(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      EndObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
      break;
    case nlohmann::ordered_json::value_t::string:
      String(v.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      Bool(v.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      Int(v.get<int64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_float:
      Double(v.get<double>());
      break;
    default:
      Null();
  }
}

std::string Encode(const nlohmann::ordered_json& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

Result<nlohmann::ordered_json> Parse(std::string_view text) {
  auto v = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Re-run with exceptions only to learn where the text broke; the hot path above never
    // throws. Any kind of library exception (a number out of range is not a parse_error) is
    // a text that does not parse.
    try {
      auto ignored = nlohmann::ordered_json::parse(text);
      (void)ignored;
    } catch (const nlohmann::json::exception& e) {
      // The library's messages begin with its own tag, "[json.exception.parse_error.101] ",
      // which says nothing to a caller.
      std::string_view what = e.what();
      if (!what.empty() && what.front() == '[') {
        if (size_t end = what.find("] "); end != std::string_view::npos) {
          what.remove_prefix(end + 2);
        }
      }
      return errors::New("invalid JSON: " + std::string(what));
    }
    return errors::New("invalid JSON");
  }
  return v;
}

}  // namespace velto::json
