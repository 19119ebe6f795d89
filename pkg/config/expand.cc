#include "pkg/config/expand.h"

#include <cstdlib>

namespace velto::config {
namespace {

bool IsShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return true;
    default:
      return false;
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the name after a "$" from `s` (non-empty). Returns the name and how many bytes
// it took; an empty name with a non-zero width is bad syntax whose bytes are dropped, an
// empty name with width zero means "no name here".
std::pair<std::string_view, size_t> ReadName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed: drop the brace
  }
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string Expand(std::string_view text,
                   const std::function<std::string(std::string_view name)>& lookup) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = ReadName(text.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: the dollar and what it took disappear
    } else if (name.empty()) {
      out += '$';
    } else {
      out += lookup(name);
    }
    j += width;
    copied = j + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::string ExpandEnv(std::string_view text) {
  return Expand(text, [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  });
}

}  // namespace velto::config
