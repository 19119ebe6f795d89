/*
 * Finds the host from the places of brackets and colons alone; the port's text is not checked, so
 * "h:" gives "h". The host returned by SplitHost is a view into the caller's text.
 */
#include "pkg/base/hostport.h"

namespace velto {

std::optional<std::string_view> SplitHost(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    // A second colon after "]:" is an error; an empty port passes.
    if (s.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    return s.substr(1, close - 1);
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  if (s.find(':') != colon) return std::nullopt;             // too many colons
  return s.substr(0, colon);
}

std::string StripPort(std::string_view s) {
  auto host = SplitHost(s);
  return std::string(host ? *host : s);
}

}  // namespace velto
