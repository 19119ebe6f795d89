/*
 * Converts YAML text into ordered JSON by letting yaml-cpp build its node tree and then walking
 * that tree recursively. `YamlToJson` turns the library's load exceptions into an `Error`,
 * `Convert` handles nesting and limits depth, and `Scalar` decides the type of each leaf value.
 * The first error stops the walk and is passed up unchanged.
 */
#include "pkg/zen/validation/yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <string>

#include "pkg/base/parse.h"

namespace velto::validation {
namespace {

using JSON = nlohmann::ordered_json;

// A document nested deeper than this is refused rather than walked recursively.
constexpr int kMaxDepth = 64;

// Tries null, boolean, integer and float in that order; what fits none of them stays text.
JSON Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp gives non-plain scalars the tag "!", so "true" in quotes stays a string.
  if (node.Tag() == "!") return s;  // quoted: always text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  {
    int64_t v = 0;
    // Tried before the float so that 10 stays an integer; text it refuses falls through.
    if (ParseInt(s, v) == ParseOutcome::kOk) return v;
  }
  {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // `from_chars` also reads "inf" and "nan", which this filter keeps as text. The test for the
    // end of the text matters too: 3.1.0 stops after 3.1 and stays a string, as the OpenAPI
    // version check needs, while a plain 3.1 becomes a number.
    bool numeric = s.find_first_not_of("0123456789+-.eE") == std::string::npos;
    if (ec == std::errc() && p == s.data() + s.size() && numeric) return v;
  }
  return s;
}

// The root has depth 0, so depth 64 is still converted and 65 is refused.
Result<JSON> Convert(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return errors::New("yaml: document nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return JSON(nullptr);
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      JSON out = JSON::array();
      for (const auto& item : node) {
        auto v = Convert(item, depth + 1);
        if (!v.ok()) return v.error();
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      JSON out = JSON::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return errors::New("yaml: mapping key is not a scalar");
        auto v = Convert(kv.second, depth + 1);
        if (!v.ok()) return v.error();
        // Keys skip `Scalar` and keep their text: an unquoted 200 becomes the key "200". Assigning
        // a repeated key replaces its value.
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return JSON(nullptr);
}

}  // namespace

Result<JSON> YamlToJson(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  }
  return Convert(root, 0);
}

}  // namespace velto::validation
