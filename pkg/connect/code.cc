/*
 * Translates codes to wire names and back through one table indexed by the code's number, and maps
 * HTTP statuses to codes with a separate switch.
 */
#include "pkg/connect/code.h"

#include <array>
#include <string>

namespace velto::connect {
namespace {

// The position is the code's number, so the order must match the enum: kNotFound is 5 and finds
// "not_found" at index 5. Index 0 is a filler, since codes start at 1.
constexpr std::array<std::string_view, 17> kNames = {
    "",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

}  // namespace

std::string CodeName(Code code) {
  int n = static_cast<int>(code);
  // Guards the index against numbers cast into the enum: 99 and -1 both skip the table.
  if (n >= 1 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  // Codes are closed in the protocol; a stray number still gets a stable, printable name.
  return "code_" + std::to_string(n);
}

std::optional<Code> ParseCode(std::string_view name) {
  // Starts at 1 so that the filler can never be returned as a code.
  for (size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

Code CodeFromHTTPStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

}  // namespace velto::connect
