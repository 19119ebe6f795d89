/*
 * Checks named durations, formats them as text such as db{kind=read}=1.5ms, and adds that text as
 * a header to the response of the session found in the context. Validation has to come before
 * formatting, because String writes names and values without escaping. Record drops an entry it
 * cannot use without telling the caller.
 */
#include "pkg/timing/timing.h"

#include <charconv>

#include "pkg/zen/server.h"
#include "pkg/zen/session.h"

namespace velto::timing {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == ':'; }

// A colon or digit is accepted after the first character only: "a:1" passes, ":a" and "1a" do not.
bool ValidName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

struct Unit {
  int64_t divisor;
  std::string_view suffix;
};

}  // namespace

Error Entry::Validate() const {
  if (Name.empty()) return errors::New("entry name is empty");
  if (!ValidName(Name)) return errors::New("invalid entry name");
  if (Duration.count() < 0) return errors::New("duration must be non-negative");
  for (const auto& [key, value] : Attributes) {
    if (key.empty()) return errors::New("label key is empty");
    if (!ValidName(key)) return errors::New("invalid label key");
    if (value.empty()) return errors::New("label value is empty");
    // Read as unsigned so that bytes above 0x7F compare as large values and fail the range test
    // below.
    for (unsigned char c : value) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        return errors::New("label value contains whitespace");
      }
      if (c == ',' || c == '=' || c == '{' || c == '}') {
        return errors::New("label value contains invalid character");
      }
      if (c < 0x21 || c > 0x7E) return errors::New("label value contains non-printable character");
    }
  }
  return Error();
}

// Takes the largest unit that gives at least 1: 999 stays "999ns", 1,000 becomes "1us". Zero gives
// "0ns".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  Unit unit{1, "ns"};
  if (n >= 1'000'000'000) {
    unit = {1'000'000'000, "s"};
  } else if (n >= 1'000'000) {
    unit = {1'000'000, "ms"};
  } else if (n >= 1'000) {
    unit = {1'000, "us"};
  }
  const double q = static_cast<double>(n) / static_cast<double>(unit.divisor);
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double:
  // 1,500,000 ns gives "1.5" and 2 s gives "2".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), q, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  out += unit.suffix;
  return out;
}

std::string Entry::String() const {
  std::string out = Name;
  if (!Attributes.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : Attributes) {  // std::map: ascending byte order
      if (!first) out += ',';
      first = false;
      out += key;
      out += '=';
      out += value;
    }
    out += '}';
  }
  out += '=';
  out += FormatDuration(Duration);
  return out;
}

bool Wanted(const Context& ctx) { return zen::SessionFromContext(ctx) != nullptr; }

void Record(const Context& ctx, const Entry& entry) {
  // A set Error converts to true, so an invalid entry ends here.
  if (entry.Validate()) return;
  zen::Session* s = zen::SessionFromContext(ctx);
  // Once the status went out, so did the headers: a later entry cannot reach the caller.
  if (!s || s->StatusCode() != 0) return;
  s->AddHeader(kHeader, entry.String());
}

}  // namespace velto::timing
