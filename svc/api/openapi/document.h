// The API's OpenAPI 3.1 document, compiled into the program.
//
// The bytes are those of svc/api/openapi/openapi.yaml at build time; the document route
// serves them unchanged and the request validator (pkg/zen/validation) is built from them.
//
//   std::string_view doc = openapi::Document();
//
// Thread-safe: the bytes are read-only and live for the whole process.
#pragma once

#include <string_view>

namespace velto::openapi {

// The whole YAML text of the document.
std::string_view Document();

}  // namespace velto::openapi
