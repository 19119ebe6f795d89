// Binding of catalogue parameters and scanning of enum columns: the pieces the generated
// query code calls. Internal to pkg/db and the code the generator writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/mysql/value.h"

namespace velto::db::internal {

// Texts and enum values as text, integers with their width and sign, bools, byte sequences
// unchanged, raw JSON as its bytes, nullable values as NULL when not valid, and the JSON
// column types through their Value().
inline Error Append(std::vector<mysql::Value>& out, const std::string& v) {
  out.emplace_back(v);
  return Error();
}
inline Error Append(std::vector<mysql::Value>& out, bool v) {
  out.emplace_back(v);
  return Error();
}
template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)Error
    Append(std::vector<mysql::Value>& out, I v) {
  if constexpr (std::is_signed_v<I>) {
    out.emplace_back(static_cast<int64_t>(v));
  } else {
    out.emplace_back(static_cast<uint64_t>(v));
  }
  return Error();
}
inline Error Append(std::vector<mysql::Value>& out, double v) {
  out.emplace_back(v);
  return Error();
}
inline Error Append(std::vector<mysql::Value>& out, const mysql::TimePoint& v) {
  out.emplace_back(v);
  return Error();
}
inline Error Append(std::vector<mysql::Value>& out, const mysql::Bytes& v) {
  if (v) {
    out.emplace_back(mysql::Blob{*v});
  } else {
    out.emplace_back();
  }
  return Error();
}
inline Error Append(std::vector<mysql::Value>& out, const mysql::RawJSON& v) {
  if (v.bytes) {
    out.emplace_back(*v.bytes);
  } else {
    out.emplace_back();
  }
  return Error();
}
template <class T>
Error Append(std::vector<mysql::Value>& out, const mysql::Null<T>& v) {
  if (!v.Valid) {
    out.emplace_back();
    return Error();
  }
  return Append(out, v.V);
}
// Enum types (Value() returns the text) and JSON column types (Value() may fail).
template <class T>
requires requires(const T& t) { t.Value(); }
Error Append(std::vector<mysql::Value>& out, const T& v) {
  auto value = v.Value();
  if constexpr (std::is_same_v<decltype(value), mysql::Value>) {
    out.push_back(std::move(value));
    return Error();
  } else {
    if (!value.ok()) return value.error();
    out.push_back(std::move(*value));
    return Error();
  }
}

// Replaces the first "/*SLICE:<name>*/?" of `query` by n comma-separated "?" (no blanks),
// or by "NULL" when n is 0.
void ExpandSlice(std::string& query, std::string_view name, size_t n);

// Scan of an enum column: text or bytes are taken as they are; anything else, NULL
// included, is refused with "unsupported scan type for <type>: <kind>".
Error ScanEnum(const mysql::Value& v, std::string& dst, std::string_view typeName);

}  // namespace velto::db::internal
