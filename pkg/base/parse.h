// Text to bool and numbers, by the rules every reader of configuration, flags and query
// strings shares. A failure says whether the text is no number at all or a number out of
// range, so callers can word their own errors.
//
//   bool b;     ParseBool("T", b)          -> kOk, true
//   int64_t n;  ParseInt("-12", n)         -> kOk, -12
//   uint64_t u; ParseUint("+1", u)         -> kSyntax (digits only)
//   double d;   ParseFloat("1e999", d)     -> kRange
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace velto {

enum class ParseOutcome { kOk, kSyntax, kRange };

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// are false; anything else is kSyntax.
ParseOutcome ParseBool(std::string_view text, bool& out);
// Decimal digits only (at least one); kRange beyond 64 bits.
ParseOutcome ParseUint(std::string_view text, uint64_t& out);
// An optional "+" or "-", then ParseUint's digits; kRange outside int64_t.
ParseOutcome ParseInt(std::string_view text, int64_t& out);
// An optional "+" or "-" (not both), then a decimal or hexadecimal float as std::from_chars
// reads it ("inf" and "nan" included), the whole text; kRange when it does not fit a double.
ParseOutcome ParseFloat(std::string_view text, double& out);

}  // namespace velto
