// The start-up check that a document is a well-formed OpenAPI 3.1 document.
//
//   std::vector<std::string> problems = validation::CheckDocument(doc);
//   if (!problems.empty()) ...   // refuse to start
//
// Checks the members the OpenAPI 3.1 description requires (info with title and version,
// paths whose keys begin with "/", a description on every response, content on every request
// body, a type on every security scheme and a scheme on http ones, a url on every server, a
// name on every tag), that every security requirement names a declared scheme, and that every
// "$ref" anywhere in the document resolves. The version itself ("3.1.x") is checked when the
// document is loaded (see validator.h). Pure; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velto::validation {

// One text per problem, in document order; empty when the document is well formed.
std::vector<std::string> CheckDocument(const nlohmann::ordered_json& doc);

}  // namespace velto::validation
