#include "pkg/base/quote.h"

#include <cstdint>
#include <cstdio>

#include "pkg/base/utf8.h"

namespace velto {
namespace {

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

const char* BackslashEscape(char32_t c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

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
    if (cp == '"') {
      out += "\\\"";
    } else if (const char* escape = BackslashEscape(cp)) {
      out += escape;
    } else if (IsPrintable(cp)) {
      out.append(text.substr(i, n));
    } else if (cp < 0x80) {
      AppendHex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace velto
