// Dynamic column values and the typed text format the client reads.
//
// Results come back as TabSeparatedWithNamesAndTypes: a line of column names, a line of
// column types, then one line per row, fields separated by tabs with backslash escapes.
// `ParseType` reads a type name ("Nullable(Int64)", "Array(String)", "Map(String, UInt64)")
// and `ParseField` turns one escaped field into a `Value` of that type:
//
//   auto type = ParseType("Array(Nullable(String))");
//   auto value = ParseField(*type, "['a',NULL]");   // Array{String "a", Null}
//
// Values are also what callers bind as query arguments (see Arg in clickhouse.h).
// Thread-compatible values; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/result.h"

namespace velto::clickhouse {

struct Value;
using Array = std::vector<Value>;
using MapEntries = std::vector<std::pair<Value, Value>>;

// One dynamic value: null, a boolean, a signed or unsigned 64-bit integer, a 64-bit float,
// a text (also dates, UUIDs, enums, decimals and wide integers, in the server's text form),
// an array (also a tuple) or a map (entries in the server's order).
struct Value {
  using Variant =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, MapEntries>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t{i}) {}
  Value(long i) : v(int64_t{i}) {}
  Value(long long i) : v(int64_t{i}) {}
  Value(unsigned i) : v(uint64_t{i}) {}
  Value(unsigned long i) : v(uint64_t{i}) {}
  Value(unsigned long long i) : v(uint64_t{i}) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(MapEntries m) : v(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const Value&, const Value&) = default;

  Variant v;
};

// How the server would write `value` as a literal in a statement: NULL, true/false,
// numbers, '...' with backslash escapes, [..] for arrays, {k: v} for maps.
std::string Literal(const Value& value);
// How the HTTP interface takes `value` as a typed query parameter (param_<name>): texts
// as they are, numbers in decimal, arrays and maps in literal form.
std::string ParameterText(const Value& value);

// A column type, reduced to what decides the value's shape.
struct Type {
  enum Kind { kText, kInt, kUInt, kFloat, kBool, kArray, kMap, kTuple, kNothing } kind = kText;
  bool nullable = false;
  std::vector<Type> args;  // element types of arrays, tuples and maps
  std::string name;        // the full type name as the server wrote it
};

Result<Type> ParseType(std::string_view name);

// Undoes the escapes of one TabSeparated field (\t, \n, \\, \', \0 ...).
std::string UnescapeField(std::string_view field);
// One TabSeparated field (still escaped) as a value of `type`.
Result<Value> ParseField(const Type& type, std::string_view field);

// A short name of a value's kind for error texts ("Int64", "String", ...).
std::string_view KindName(const Value& value);

}  // namespace velto::clickhouse
