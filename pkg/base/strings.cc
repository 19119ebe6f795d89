/*
 * Trimming returns views into the caller's text and copies nothing, so they last only as long as
 * that text. Lower-casing and comparing both go byte by byte through AsciiLower(char).
 */
#include "pkg/base/strings.h"

namespace velto {

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  size_t first = s.find_first_not_of(chars);
  // npos means that every byte was in `chars`, or that `s` was empty.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  return TrimRight(TrimLeft(s, chars), chars);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiWhitespace); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The letter range check matters: "[" and "{" also differ by just 0x20, yet stay distinct.
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace velto
