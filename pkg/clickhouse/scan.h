// Scanning result rows into records by column name.
//
// A record names its columns once, as a static `Columns()` returning a tuple of
// `Column`s; `Select` and `ScanRecord` then match each result column to the field of that
// name:
//
//   struct Usage {
//     std::string WorkspaceID;
//     int64_t Count = 0;
//     static constexpr auto Columns() {
//       return std::make_tuple(Column("workspace_id", &Usage::WorkspaceID),
//                              Column("count", &Usage::Count));
//     }
//   };
//
// A result column without a field of its name is an error, as is a value that does not
// fit its field (a negative count into an unsigned field, a text into a number).
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/clickhouse/value.h"

namespace velto::clickhouse {

template <class T, class M>
struct Column {
  constexpr Column(std::string_view n, M T::*m) : name(n), member(m) {}
  std::string_view name;
  M T::*member;
};

namespace internal {

Error Mismatch(const Value& v, std::string_view target);

inline Error Assign(std::string& dst, const Value& v) {
  if (const auto* s = v.Get<std::string>()) {
    dst = *s;
    return Error();
  }
  return Mismatch(v, "text");
}

template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)Error Assign(I& dst, const Value& v) {
  if (const auto* i = v.Get<int64_t>()) {
    if (*i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (*i > 0 &&
         static_cast<uint64_t>(*i) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      return Mismatch(v, "a narrower integer");
    }
    dst = static_cast<I>(*i);
    return Error();
  }
  if (const auto* u = v.Get<uint64_t>()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return Mismatch(v, "a narrower integer");
    }
    dst = static_cast<I>(*u);
    return Error();
  }
  return Mismatch(v, "integer");
}

inline Error Assign(double& dst, const Value& v) {
  if (const auto* d = v.Get<double>())
    dst = *d;
  else if (const auto* i = v.Get<int64_t>())
    dst = static_cast<double>(*i);
  else if (const auto* u = v.Get<uint64_t>())
    dst = static_cast<double>(*u);
  else
    return Mismatch(v, "float");
  return Error();
}

inline Error Assign(bool& dst, const Value& v) {
  if (const auto* b = v.Get<bool>())
    dst = *b;
  else if (const auto* u = v.Get<uint64_t>(); u && *u <= 1)
    dst = *u == 1;
  else
    return Mismatch(v, "boolean");
  return Error();
}

inline Error Assign(std::vector<std::string>& dst, const Value& v) {
  const auto* a = v.Get<Array>();
  if (a == nullptr) return Mismatch(v, "array of texts");
  dst.clear();
  for (const auto& item : *a) {
    std::string s;
    if (Error err = Assign(s, item)) return err;
    dst.push_back(std::move(s));
  }
  return Error();
}

inline Error Assign(std::map<std::string, std::vector<std::string>>& dst, const Value& v) {
  const auto* m = v.Get<MapEntries>();
  if (m == nullptr) return Mismatch(v, "map of texts to arrays of texts");
  dst.clear();
  for (const auto& [k, item] : *m) {
    std::string key;
    if (Error err = Assign(key, k)) return err;
    if (Error err = Assign(dst[key], item)) return err;
  }
  return Error();
}

Error MissingDestination(std::string_view column);

}  // namespace internal

// Fills the fields of `out` from one row whose columns are named `columns`.
template <class T>
Error ScanRecord(T& out, const std::vector<std::string>& columns, const std::vector<Value>& row) {
  constexpr auto kColumns = T::Columns();
  for (size_t c = 0; c < columns.size() && c < row.size(); ++c) {
    bool found = false;
    Error err;
    std::apply(
        [&](const auto&... column) {
          (
              [&] {
                if (!found && column.name == columns[c]) {
                  found = true;
                  err = internal::Assign(out.*(column.member), row[c]);
                }
              }(),
              ...);
        },
        kColumns);
    if (!found) return internal::MissingDestination(columns[c]);
    if (err) return errors::Wrap(err, "column " + columns[c]);
  }
  return Error();
}

}  // namespace velto::clickhouse
