/*
 * Rewrites list markers in SQL text to fit the number of values bound, and copies enum columns out
 * of fetched values.
 */
#include "pkg/db/bind.h"

namespace velto::db::internal {

void ExpandSlice(std::string& query, std::string_view name, size_t n) {
  std::string marker = "/*SLICE:" + std::string(name) + "*/?";
  size_t at = query.find(marker);
  if (at == std::string::npos) return;
  std::string replacement;
  if (n == 0) {
    // `IN (NULL)` parses and matches no row, whereas `IN ()` is a syntax error.
    replacement = "NULL";
  } else {
    // For n = 3 the result is "?,?,?", 5 characters, within the 6 reserved.
    replacement.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) replacement.push_back(',');
      replacement.push_back('?');
    }
  }
  query.replace(at, marker.size(), replacement);
}

Error ScanEnum(const mysql::Value& v, std::string& dst, std::string_view typeName) {
  if (const auto* s = std::get_if<std::string>(&v.get())) {
    dst = *s;
    return Error();
  }
  if (const auto* b = std::get_if<mysql::Blob>(&v.get())) {
    dst = b->data;
    return Error();
  }
  // On this path `dst` keeps its previous content.
  return errors::New("unsupported scan type for " + std::string(typeName) + ": " +
                     std::string(v.TypeName()));
}

}  // namespace velto::db::internal
