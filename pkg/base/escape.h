// Hex digits and percent-escapes, as URLs, connection strings, JSON and trace headers write
// them. One rule each, with named variants where readers truly differ.
//
//   HexDigit('b') == 11;  HexDigit('B') == 11;  HexDigit('g') == -1
//   LowerHexDigit('B') == -1                                   // trace ids: lower case only
//   std::string out;
//   PercentDecode("a%20b+c", out, PlusSign::kSpace);          // true, out == "a b c"
//   PercentDecode("50%", out, PlusSign::kLiteral);            // false: a cut-short escape
//   PercentDecodeLenient("50%zz", PlusSign::kLiteral);        // "50%zz": kept as it is
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// The value of a hex digit (0-9, a-f, A-F), or -1. Inline: the JSON decoder reads escapes
// with it in its inner loop.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The value of a lower-case hex digit (0-9, a-f), or -1: for formats that forbid upper case.
int LowerHexDigit(char c);

// What a "+" stands for: itself (paths, most values) or a blank (query strings and forms).
enum class PlusSign { kLiteral, kSpace };

// Replaces every "%XX" (two hex digits) by its byte, and "+" as `plus` says. Fails on a "%"
// that two hex digits do not follow; `out` is then unspecified.
[[nodiscard]] bool PercentDecode(std::string_view in, std::string& out, PlusSign plus);
// As PercentDecode, but a "%" that two hex digits do not follow is kept as it is.
std::string PercentDecodeLenient(std::string_view in, PlusSign plus);

}  // namespace velto
