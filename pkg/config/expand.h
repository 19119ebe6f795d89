// Environment expansion over a configuration text, before any TOML parsing.
//
//   ExpandEnv("primary = \"${DATABASE_DSN}\"")   // the variable's value, or nothing
//
// "$NAME" and "${NAME}" are replaced by the value (nothing when unset). NAME is a run of
// ASCII letters, digits and underscores, or one of the shell's special parameters
// (* # $ @ ! ? - or one digit); in braces it is everything up to "}". "${}" and a "${"
// that is never closed are removed; a "$" before any other character, or at the very
// end, stays. Pure apart from reading the environment; thread-safe while nothing changes
// the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velto::config {

// Expands with `lookup` giving each name's value.
std::string Expand(std::string_view text,
                   const std::function<std::string(std::string_view name)>& lookup);

// Expands with the process environment.
std::string ExpandEnv(std::string_view text);

}  // namespace velto::config
