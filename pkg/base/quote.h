// Quote: a text in double quotes with Go-style escapes, the form operators see in messages
// such as `field "Database.Primary": required but not set`.
//
//   Quote("a.toml")      -> "\"a.toml\""
//   Quote("tab\there")   -> "\"tab\\there\""
//
// Printable characters (valid UTF-8) stay as they are; `"` and `\` are escaped; control
// characters use \a \b \f \n \r \t \v or \xHH, other non-printable code points \uXXXX or
// \UXXXXXXXX; bytes that are not valid UTF-8 become \xHH. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto {

std::string Quote(std::string_view text);

// The two-character escape of `c` in a quoted literal: a backslash, then a b f n r t v for
// those control characters or a second backslash for the backslash itself; nullptr for any
// other character. The quote mark is left to the caller, which knows which quotes it writes.
const char* BackslashEscape(char32_t c);

}  // namespace velto
