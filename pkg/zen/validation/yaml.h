// Reading a YAML document into the JSON model the validator works on.
//
//   Result<nlohmann::ordered_json> doc = validation::YamlToJson(text);
//
// Mappings keep their key order; plain scalars follow the YAML core schema (null, booleans,
// integers, floats, else text), quoted scalars are always text. Pure: no I/O; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/base/result.h"

namespace velto::validation {

Result<nlohmann::ordered_json> YamlToJson(std::string_view text);

}  // namespace velto::validation
