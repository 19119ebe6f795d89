/*
 * Decodes percent-escapes in a single pass over the input, with one helper judging each escape for
 * both decoders. The strict one stops at a malformed escape, while the lenient one copies its "%"
 * and carries on with the next character.
 */
#include "pkg/base/escape.h"

namespace velto {

int LowerHexDigit(char c) { return c >= 'A' && c <= 'F' ? -1 : HexDigit(c); }

namespace {

// The byte of the escape at `in[i]` ("%" and two hex digits), or -1.
int EscapedByte(std::string_view in, size_t i) {
  // Both digits must lie inside the input: "a%4" has size 3 and its "%" at 1, so 1 + 2 fails.
  if (i + 2 >= in.size()) return -1;
  int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out, PlusSign plus) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus == PlusSign::kSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      int b = EscapedByte(in, i);
      if (b < 0) return false;
      out.push_back(static_cast<char>(b));
      // Skips the two digits; the loop steps past the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string PercentDecodeLenient(std::string_view in, PlusSign plus) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    int b = c == '%' ? EscapedByte(in, i) : -1;
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
      i += 2;
    } else if (c == '+' && plus == PlusSign::kSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace velto
