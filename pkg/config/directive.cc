/*
 * Splits directive tags into names and values, and holds the checks and text parsers that do not
 * depend on a field's type. The checks append to the caller's error list and carry on, so one load
 * can report many violations. The parsers instead return a single Error and write their output
 * only on success. Messages name the field by its path.
 */
#include "pkg/config/directive.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "pkg/base/parse.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace velto::config {
namespace {

std::string Field(std::string_view path) { return "field " + Quote(path) + ": "; }

Error SyntaxError(std::string_view text) {
  return errors::New("parsing " + Quote(text) + ": invalid syntax");
}
Error RangeError(std::string_view text) {
  return errors::New("parsing " + Quote(text) + ": value out of range");
}

}  // namespace

// Splits at commas, then at the first "=" of each part. There is no escape, so a value cannot
// contain a comma. Spaces are trimmed around the whole part only: "min = 1" would give the name
// "min " with its space.
std::vector<Directive> ParseDirectives(std::string_view tag) {
  std::vector<Directive> out;
  while (true) {
    const size_t comma = tag.find(',');
    // Without a comma the position is npos, and substr takes all that is left.
    std::string_view part = TrimSpace(tag.substr(0, comma));
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.push_back({std::string(part), ""});
      } else {
        out.push_back({std::string(part.substr(0, eq)), std::string(part.substr(eq + 1))});
      }
    }
    if (comma == std::string_view::npos) break;
    tag.remove_prefix(comma + 1);
  }
  return out;
}

// Compares whole names, so "nonempty" is not found in "default=nonempty".
bool HasDirective(std::string_view tag, std::string_view name) {
  for (const auto& d : ParseDirectives(tag)) {
    if (d.name == name) return true;
  }
  return false;
}

namespace internal {

// Gives the shortest digits that read back as the same double, without an exponent: 1e-7 becomes
// 0.0000001.
std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Fixed notation can need over 300 characters for very large or very small doubles.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

// On failure out keeps its earlier value.
Error ParseNumber(std::string_view text, double& out) {
  double value = 0;
  switch (ParseFloat(text, value)) {
    case ParseOutcome::kOk:
      break;
    case ParseOutcome::kRange:
      return RangeError(text);
    case ParseOutcome::kSyntax:
      return SyntaxError(text);
  }
  out = value;
  return {};
}

Error RequiredNotSet(std::string_view path) {
  return errors::New(Field(path) + "required but not set");
}

Error MustNotBeEmpty(std::string_view path) {
  return errors::New(Field(path) + "must not be empty");
}

bool ParseBound(const Directive& d, std::string_view path, double& bound,
                std::vector<Error>& errs) {
  // A malformed bound becomes an error of the field, and false tells the caller to skip the
  // comparison.
  if (Error err = ParseNumber(d.value, bound)) {
    errs.push_back(errors::New(Field(path) + "invalid " + d.name + " value " + Quote(d.value) +
                               ": " + err.Text()));
    return false;
  }
  return true;
}

// Limits are inclusive: 65535 passes max=65535. The comparison uses asDouble, while the message
// prints text, the caller's own form of the value.
void CheckNumberBound(const Directive& d, std::string_view path, double asDouble,
                      std::string_view text, std::vector<Error>& errs) {
  double bound = 0;
  if (!ParseBound(d, path, bound, errs)) return;
  if (d.name == "min" && asDouble < bound) {
    errs.push_back(errors::New(Field(path) + "value " + std::string(text) +
                               " is less than minimum " + FormatFloat(bound)));
  } else if (d.name == "max" && asDouble > bound) {
    errs.push_back(errors::New(Field(path) + "value " + std::string(text) + " exceeds maximum " +
                               FormatFloat(bound)));
  }
}

void CheckLengthBound(const Directive& d, std::string_view path, size_t length,
                      std::vector<Error>& errs) {
  double bound = 0;
  if (!ParseBound(d, path, bound, errs)) return;
  // The bound is cut to a whole number for lengths.
  const double whole = std::trunc(bound);
  const auto len = static_cast<double>(length);
  if (d.name == "min" && len < whole) {
    // The message shows the bound as written in the tag, not the cut one: length 5 against max=4.5
    // is compared with 4 but reported with 4.5.
    errs.push_back(errors::New(Field(path) + "length " + std::to_string(length) +
                               " is less than minimum " + FormatFloat(bound)));
  } else if (d.name == "max" && len > whole) {
    errs.push_back(errors::New(Field(path) + "length " + std::to_string(length) +
                               " exceeds maximum " + FormatFloat(bound)));
  }
}

void CheckOneOf(const Directive& d, std::string_view path, std::string_view value,
                std::vector<Error>& errs) {
  std::vector<std::string_view> choices;
  std::string_view rest = d.value;
  while (true) {
    const size_t bar = rest.find('|');
    // Empty pieces are kept, so "fast|safe|" also allows the empty string.
    choices.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  std::string joined;
  for (size_t i = 0; i < choices.size(); ++i) {
    // A match returns before anything is reported; the joined list is complete only when no choice
    // matched.
    if (choices[i] == value) return;
    if (i) joined += ", ";
    joined += choices[i];
  }
  errs.push_back(
      errors::New(Field(path) + "value " + Quote(value) + " must be one of [" + joined + "]"));
}

Error ParseBoolText(std::string_view text, bool& out) {
  // Any outcome other than success counts as bad syntax, as a boolean has no range.
  if (ParseBool(text, out) == ParseOutcome::kOk) return {};
  return SyntaxError(text);
}

Error ParseSigned(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  int64_t value = 0;
  const ParseOutcome o = ParseInt(text, value);
  if (o == ParseOutcome::kSyntax) return SyntaxError(text);
  // The text may fit 64 bits and still miss the field's range: 300 with a maximum of 127 ends
  // here.
  if (o == ParseOutcome::kRange || value < min || value > max) return RangeError(text);
  out = value;
  return {};
}

Error ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
  uint64_t value = 0;
  const ParseOutcome o = ParseUint(text, value);
  if (o == ParseOutcome::kSyntax) return SyntaxError(text);
  if (o == ParseOutcome::kRange || value > max) return RangeError(text);
  out = value;
  return {};
}

// The text repeats the cause after the field and the bad default, and the cause itself is handed
// on to the wrapper.
Error InvalidDefault(std::string_view fieldName, std::string_view text, const Error& cause) {
  return errors::WrapWithText(
      cause, Field(fieldName) + "invalid default " + Quote(text) + ": " + cause.Text());
}

}  // namespace internal
}  // namespace velto::config
