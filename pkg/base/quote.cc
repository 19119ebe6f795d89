#include "pkg/base/quote.h"

#include <cstdint>
#include <cstdio>

namespace velto {
namespace {

// Decodes one UTF-8 sequence at `s`; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF count as invalid).
size_t DecodeRune(std::string_view s, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// Code points shown as they are. Control characters of Latin-1, the byte-order mark and the
// unassigned/private planes' format characters are escaped; everything else above ASCII is
// taken as printable, which keeps names and texts in any script readable.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0xFEFF) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // line/paragraph separators, bidi marks
  if (cp >= 0x2066 && cp <= 0x2069) return false;  // bidi isolates
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF0 && cp <= 0xFFFF) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t n = DecodeRune(text.substr(i), &cp);
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, n));
        } else if (cp < 0x80) {
          AppendHex(out, "\\x", cp, 2);
        } else if (cp <= 0xFFFF) {
          AppendHex(out, "\\u", cp, 4);
        } else {
          AppendHex(out, "\\U", cp, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace velto
