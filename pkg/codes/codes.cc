/*
 * Turns a code into its URN and documentation link, and parses URNs back.
 */
#include "pkg/codes/codes.h"

#include <vector>

namespace velto::codes {

codes::URN Code::URN() const {
  std::string out = "err:";
  // 4 for "err:" and 2 for the colons between the parts.
  out.reserve(4 + System.size() + Category.size() + Specific.size() + 2);
  out += System;
  out += ':';
  out += Category;
  out += ':';
  out += Specific;
  return out;
}

std::string Code::DocsURL() const {
  std::string out(kDocsBaseURL);
  out += "/docs/errors/";
  out += System;
  out += '/';
  out += Category;
  out += '/';
  out += Specific;
  return out;
}

// Splits at every colon and keeps empty parts: "err:::" gives four parts and passes, "" gives one
// and fails. A part that itself holds a colon therefore does not survive URN() and back.
Result<Code> ParseCode(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() != 4 || parts[0] != "err") {
    return errors::New("invalid error code format: " + std::string(text));
  }
  return Code{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

Result<Code> ParseURN(const codes::URN& urn) { return ParseCode(urn); }

}  // namespace velto::codes
