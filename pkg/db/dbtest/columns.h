// Column-by-column comparisons of row records for the catalogue tests: which columns an
// update changed, and whether each bound field of an insert reached its own column.
//
//   EXPECT_EQ(dbtest::ChangedColumns(before, after), (std::vector<std::string>{"image"}));
//   EXPECT_EQ(dbtest::MismatchedColumns(params, row), std::vector<std::string>{});
//
// Values are compared by their own types' meaning (a byte sequence equals the same text), not
// through the catalogue's binding, so a fault in the binding shows. Pure functions of their
// arguments.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/mysql/value.h"

namespace velto::dbtest {

template <class T>
struct IsNull : std::false_type {};
template <class T>
struct IsNull<mysql::Null<T>> : std::true_type {};

// A value of a column as text: NULL, a number, or a quoted text.
inline std::string Render(const mysql::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<X, std::string>) {
          return "'" + x + "'";
        } else if constexpr (std::is_same_v<X, mysql::Blob>) {
          return "'" + x.data + "'";
        } else if constexpr (std::is_same_v<X, mysql::TimePoint>) {
          return std::to_string(x.time_since_epoch().count());
        } else {
          return std::to_string(x);
        }
      },
      v.get());
}
template <class T>
std::string Render(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "'" + v + "'";
  } else if constexpr (IsNull<T>::value) {
    return v.Valid ? Render(v.V) : "NULL";
  } else if constexpr (std::is_same_v<T, mysql::Bytes>) {
    return v ? "'" + *v + "'" : "NULL";
  } else if constexpr (std::is_same_v<T, mysql::RawJSON>) {
    return v.bytes ? "'" + *v.bytes + "'" : "NULL";
  } else if constexpr (std::is_same_v<T, mysql::TimePoint>) {
    return std::to_string(v.time_since_epoch().count());
  } else if constexpr (requires { v.str(); }) {
    return "'" + v.str() + "'";  // an enum
  } else {
    auto value = v.Value();  // a JSON column type
    return value.ok() ? Render(*value) : "<" + value.error().Text() + ">";
  }
}

// Every field of a record or parameter record as text, by column tag.
template <class Record>
std::map<std::string, std::string> Columns(const Record& record) {
  std::map<std::string, std::string> out;
  Record::VisitFields(record, [&](std::string_view tag, const auto& field) {
    out[std::string(tag)] = Render(field);
  });
  return out;
}

// The columns, in record order, whose values differ between two rows of one table.
template <class Record>
std::vector<std::string> ChangedColumns(const Record& before, const Record& after) {
  auto a = Columns(before), b = Columns(after);
  std::vector<std::string> out;
  Record::VisitFields(before, [&](std::string_view tag, const auto&) {
    if (!(a[std::string(tag)] == b[std::string(tag)])) out.emplace_back(tag);
  });
  return out;
}

// The tags of `params` whose value differs from the row's column of the same tag (a field
// bound to another column shows here); `compared` counts the tags the row has.
template <class Params, class Record>
std::vector<std::string> MismatchedColumns(const Params& params, const Record& row,
                                           int* compared = nullptr) {
  auto bound = Columns(params), stored = Columns(row);
  std::vector<std::string> out;
  int n = 0;
  for (const auto& [tag, value] : bound) {
    auto it = stored.find(tag);
    if (it == stored.end()) continue;
    ++n;
    if (!(it->second == value)) out.push_back(tag);
  }
  if (compared != nullptr) *compared = n;
  return out;
}

}  // namespace velto::dbtest
