// Redaction of secrets in request and response bodies before they are logged.
//
//   std::string logged = zen::Redact(R"({"name":"ci","key":"velto_abc"})");
//   // {"name":"ci","key": "[REDACTED]"}
//
// Two rules, applied in this order to the whole byte sequence, each replacing every
// non-overlapping match (leftmost first): a member named exactly "key", then one named
// exactly "plaintext", whose value is a JSON string. A member matches wherever it stands
// (any nesting, and also in text that is not valid JSON): the key in double quotes, optional
// white space (space, tab, line feed, form feed, carriage return), a colon, optional white
// space, and a complete string (a backslash always takes the next character, except a line
// feed, with it). The key is the name as a JSON reader reads it: any of its characters may
// be written as a \u escape ("k\u0065y", "\u006Bey" and "key" are one name), and the
// replacement writes it plainly. Key names compare with exact case; members with non-string
// values, and other members such as "apiKey", are left as they are.
//
// A member of either name whose string never closes (a client that cut its body: the string
// runs to the end of the body, or stops at a backslash that ends it or that stands before a
// line feed) is replaced the same way, together with everything after it: the cut text is
// the secret, and what follows a backslash and line feed still belongs to the string. A body
// that parses as JSON never has such a member, so its redaction is the rule above alone.
//
// Thread-safe: the patterns are compiled once, when the program starts.
#pragma once

#include <string>
#include <string_view>

namespace velto::zen {

std::string Redact(std::string_view body);

// Redact without a copy when there is nothing to redact: the result views `body`, or
// `scratch` that then holds the redacted text.
std::string_view Redact(std::string_view body, std::string& scratch);

}  // namespace velto::zen
