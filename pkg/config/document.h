// The parsed form of a TOML text that the loader decodes records from: a tree of values,
// each with the line and column where it starts. Keeping the TOML library behind this one
// type lets the record templates of record.h decode without seeing the library.
//
//   auto doc = ParseDocument("[database]\nprimary = \"dsn\"\n");
//   const Value* primary = doc->Find("database")->Find("primary");
//
// Values are immutable once parsed; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace velto::config {

struct Value {
  enum class Kind { kString, kInteger, kFloat, kBoolean, kDate, kTime, kDateTime, kArray, kTable };

  Kind kind = Kind::kTable;
  std::string text;  // kString
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<Value> items;              // kArray
  std::map<std::string, Value> members;  // kTable
  int line = 0;
  int column = 0;

  // The member `key` of a table, or nullptr.
  const Value* Find(std::string_view key) const;
};

// The kind as decode errors name it ("string", "integer", "table", ...).
std::string_view KindName(Value::Kind kind);

// Parses a TOML text. The error is the parser's own message with the line and column:
// "line 2, column 11: Error while parsing value: could not determine value type".
[[nodiscard]] Result<Value> ParseDocument(std::string_view text);

}  // namespace velto::config
