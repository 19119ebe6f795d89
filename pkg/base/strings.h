// ASCII text helpers every package shares: trimming, case-insensitive comparison and lower
// case. Only ASCII bytes are ever changed or matched, so UTF-8 text passes through untouched.
//
//   TrimSpace("  a b\r\n")            -> "a b"
//   Trim(" \tgzip ", kBlanks)         -> "gzip"
//   TrimRight("line\r\n", "\r\n")     -> "line"
//   EqualFold("Content-Type", "content-type") -> true
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// What std::isspace matches in the "C" locale.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// Space and horizontal tab: the optional whitespace around HTTP header values and list items.
inline constexpr std::string_view kBlanks = " \t";

// `s` without its leading (TrimLeft), trailing (TrimRight) or both (Trim) bytes in `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
std::string_view Trim(std::string_view s, std::string_view chars);
// Trim(s, kAsciiWhitespace).
std::string_view TrimSpace(std::string_view s);

char AsciiLower(char c);
std::string AsciiLower(std::string_view s);
// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace velto
