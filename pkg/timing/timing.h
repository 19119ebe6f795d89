// Named durations reported to the caller in the response header "X-Velto-Timing".
//
// Server-side code that wants the caller to see where time went records an entry on the
// request's context; each valid entry becomes one more value of the header:
//
//   timing::Record(ctx, timing::Entry{.Name = "cache",
//                                     .Attributes = {{"hit", "fresh"}},
//                                     .Duration = std::chrono::microseconds(1500)});
//   // X-Velto-Timing: cache{hit=fresh}=1.5ms
//
// Entries that break the rules of `Validate` are dropped silently: timing never fails a
// request. An entry recorded after the answer's status line went out is not transmitted.
//
// `Entry` is a plain value (thread-compatible). `Record` touches the response headers of its
// own request: call it only from the request's thread (or order the calls yourself).
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace velto::timing {

// The response header the entries are sent in.
inline constexpr std::string_view kHeader = "X-Velto-Timing";

struct Entry {
  std::string Name;
  std::map<std::string, std::string> Attributes;  // may be empty
  std::chrono::nanoseconds Duration{0};

  // Nil, or a plain error with one of: "entry name is empty", "invalid entry name",
  // "duration must be non-negative", "label key is empty", "invalid label key",
  // "label value is empty", "label value contains whitespace", "label value contains invalid
  // character", "label value contains non-printable character" (first broken rule wins).
  [[nodiscard]] Error Validate() const;

  // The header form: name, then "{k=v,...}" sorted by key when there are attributes, then
  // "=" and the duration ("db{op=get}=1.234567ms", "db=2s", "db=999ns").
  std::string String() const;
};

// The duration text of the header form: the largest unit of s, ms, us, ns that fits (ns
// below one microsecond), with the quotient as the shortest decimal that reads back to the
// same double, without exponent or trailing zeros ("1.5ms", "1s", "0ns").
std::string FormatDuration(std::chrono::nanoseconds d);

// Whether an entry recorded on `ctx` would reach anyone (the context carries a request's
// session); callers that time something only for the header skip reading the clock otherwise.
bool Wanted(const Context& ctx);

// Appends the entry's header form to the answer of the request whose session `ctx` carries.
// Invalid entries, and contexts without a session, are ignored.
void Record(const Context& ctx, const Entry& entry);

}  // namespace velto::timing
