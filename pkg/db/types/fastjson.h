// Fast readers for the two JSON shapes read on every deployment row: an array of strings
// and a flat object of string and integer members. They accept only well-formed input of
// exactly that shape and return false for anything else (the caller then uses the full
// parser, which also words the error). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::dbtype::internal {

// ["a","b\n",...] with optional white space.
bool FastStringArray(std::string_view text, std::vector<std::string>& out);

// {"k":"v","n":12,...}: every member a string, a 64-bit integer or null. Calls `member` for
// each, in order; a false return from it aborts (the reader then returns false).
using FlatValue = std::variant<std::monostate, std::string, int64_t>;
bool FastFlatObject(std::string_view text,
                    const std::function<bool(std::string_view key, FlatValue value)>& member);

}  // namespace velto::dbtype::internal
