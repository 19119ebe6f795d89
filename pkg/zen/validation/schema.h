// A JSON Schema validator for exactly the keywords the API's document uses.
//
// The schemas of request bodies are compiled once, at start-up, from the document's JSON
// model; a schema that uses any keyword outside the lists below is refused then, so the
// validator never silently ignores a rule it does not understand.
//
//   Assertions:  $ref (local "#/..." only), type, properties, required, additionalProperties,
//                items, allOf, enum, minLength, pattern
//   Annotations: description, example, examples, title, format (not asserted, like int64),
//                and every vendor extension ("x-...")
//
// `pattern` is compiled once with RE2 and matched anywhere in the text (JSON Schema leaves
// patterns unanchored); `minLength` counts Unicode code points.
//
//   auto schema = CompiledSchema::Compile(document, "#/components/schemas/Body");
//   std::vector<SchemaFailure> failures;
//   schema->Validate(body->Root(), failures);   // a json::Document; empty: it conforms
//
// Validation walks the schema, never the instance beyond it, and only down nodes the
// schema names: its cost is linear in the body and its depth that of the schema.
//
// A compiled schema is immutable: thread-safe.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/document.h"

namespace velto::validation {

// One broken rule: the JSON Schema keyword location of the rule (a JSON pointer from the body
// schema, through "$ref" where a reference was followed) and what is wrong.
struct SchemaFailure {
  std::string location;
  std::string reason;
  friend bool operator==(const SchemaFailure&, const SchemaFailure&) = default;
};

// One reference token of a JSON pointer, escaped: "~" as "~0", "/" as "~1".
std::string EscapePointerToken(std::string_view token);

// The value at the local reference `ref` ("#/a/b", JSON pointer escapes honoured) of
// `document`, or nullptr when it does not resolve.
const nlohmann::ordered_json* ResolvePointer(const nlohmann::ordered_json& document,
                                             std::string_view ref);

class CompiledSchema {
 public:
  struct Node;

  // Compiles the schema found at the JSON pointer `ref` ("#/components/schemas/X") of
  // `document`, with everything it references. Errors name the keyword location of the
  // offending member, e.g. "unsupported schema keyword 'oneOf' at #/components/schemas/X".
  static Result<std::shared_ptr<const CompiledSchema>> Compile(
      const nlohmann::ordered_json& document, std::string_view ref);

  // Appends one failure per broken rule, in evaluation order.
  void Validate(const json::Value& instance, std::vector<SchemaFailure>& out) const;

  ~CompiledSchema();
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;

 private:
  CompiledSchema() = default;
  std::vector<std::unique_ptr<Node>> nodes_;  // owns every node; nodes_[0] is the root
};

}  // namespace velto::validation
