// Directives of configuration fields and the texts of their rule violations.
//
// A field's directive list is a text such as "required,min=1,max=65535": directives are
// separated by ",", trimmed, empty ones skipped; each is a name, optionally "=" and a
// value (the text after the first "="). Values cannot hold ",", which is why `oneof`
// separates its choices with "|". Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace velto::config {

struct Directive {
  std::string name;
  std::string value;
  friend bool operator==(const Directive&, const Directive&) = default;
};

std::vector<Directive> ParseDirectives(std::string_view tag);

// True when `tag` holds a directive named `name`.
bool HasDirective(std::string_view tag, std::string_view name);

namespace internal {

// A number as rule messages print it: integers exactly, floats in the shortest form that
// reads back to the same value, never with an exponent.
std::string FormatFloat(double value);

// The parsed value of a decimal number, or the error naming the text.
[[nodiscard]] Error ParseNumber(std::string_view text, double& out);

// The messages of the rules, each filled with the field path first.
Error RequiredNotSet(std::string_view path);
Error MustNotBeEmpty(std::string_view path);

// Checks a min/max directive against a number (`asDouble` compared, `text` printed).
void CheckNumberBound(const Directive& d, std::string_view path, double asDouble,
                      std::string_view text, std::vector<Error>& errs);
// Checks a min/max directive against a length (texts, lists, maps).
void CheckLengthBound(const Directive& d, std::string_view path, size_t length,
                      std::vector<Error>& errs);
// Reports an unparsable min/max bound; true when the bound parsed into `bound`.
bool ParseBound(const Directive& d, std::string_view path, double& bound, std::vector<Error>& errs);
void CheckOneOf(const Directive& d, std::string_view path, std::string_view value,
                std::vector<Error>& errs);

// Setting a field from a default text.
[[nodiscard]] Error ParseBoolText(std::string_view text, bool& out);
[[nodiscard]] Error ParseSigned(std::string_view text, int64_t min, int64_t max, int64_t& out);
[[nodiscard]] Error ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out);
Error InvalidDefault(std::string_view fieldName, std::string_view text, const Error& cause);

}  // namespace internal
}  // namespace velto::config
