/*
 * Turns text into a bool or number and reports a ParseOutcome instead of throwing. The integer
 * readers share one digit loop: ParseInt strips the sign, lets ParseUint read the magnitude, then
 * checks it against the signed range.
 */
#include "pkg/base/parse.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace velto {

ParseOutcome ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return ParseOutcome::kOk;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return ParseOutcome::kOk;
  }
  return ParseOutcome::kSyntax;
}

ParseOutcome ParseUint(std::string_view v, uint64_t& out) {
  if (v.empty()) return ParseOutcome::kSyntax;
  // from_chars stops at the first non-digit and still succeeds, so "12x" would read as 12 without
  // this check.
  for (char c : v) {
    if (c < '0' || c > '9') return ParseOutcome::kSyntax;
  }
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec == std::errc::result_out_of_range) return ParseOutcome::kRange;
  return ec == std::errc() ? ParseOutcome::kOk : ParseOutcome::kSyntax;
}

ParseOutcome ParseInt(std::string_view v, int64_t& out) {
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  uint64_t u = 0;
  ParseOutcome o = ParseUint(v, u);
  if (o != ParseOutcome::kOk) return o;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg && u > kMaxPos) return ParseOutcome::kRange;
  // The negative side reaches one further: 9223372036854775808 is accepted only after a "-".
  if (neg && u > kMaxPos + 1) return ParseOutcome::kRange;
  // Unsigned 0 - u wraps, so u = 2^63 becomes INT64_MIN, where negating a signed value would
  // overflow.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return ParseOutcome::kOk;
}

ParseOutcome ParseFloat(std::string_view v, double& out) {
  const bool plus = !v.empty() && v.front() == '+';
  if (plus) v.remove_prefix(1);
  // from_chars reads a "-" of its own: after a "+" that would be a second sign.
  if (v.empty() || v.front() == '+' || (plus && v.front() == '-')) return ParseOutcome::kSyntax;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec == std::errc::result_out_of_range) return ParseOutcome::kRange;
  // For "1.5x" from_chars succeeds with p at the "x"; by then `out` already holds 1.5.
  if (ec != std::errc() || p != v.data() + v.size()) return ParseOutcome::kSyntax;
  return ParseOutcome::kOk;
}

}  // namespace velto
