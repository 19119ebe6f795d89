// Filler: values for every field of a row record, in one of several passes, for the round
// trips of the catalogue tests.
//
//   Deployment d{};
//   dbtest::Filler filler{.fill = dbtest::Fill::kLimits, .tag = mysqltest::UniqueName("dep")};
//   Deployment::VisitFields(d, filler);
//
// Passes:
//   kValues  a distinct value in every field (a binding out of order shows);
//   kNulls   NULL in every nullable field, the empty form of the JSON columns;
//   kEmpty   the empty text in every nullable text, empty byte sequences, zero numbers, false,
//            the first value of each enum (where NULL and empty must stay apart);
//   kLimits  the smallest and the largest value of each integer type, alternately (the
//            largest alone for unsigned types), true;
//   kText    texts with two-, three- and four-byte UTF-8 characters, byte sequences with NUL
//            bytes and bytes that are no UTF-8.
// A text that is not nullable keeps a value unique to the filler's tag in every pass: such
// columns hold ids, names and hosts with unique keys, and rows of earlier runs stay behind.
//
// Thread-compatible; a value type.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/db/models_generated.h"
#include "pkg/mysql/value.h"

namespace velto::dbtest {

enum class Fill { kValues, kNulls, kEmpty, kLimits, kText };

inline const char* FillName(Fill fill) {
  switch (fill) {
    case Fill::kValues:
      return "values";
    case Fill::kNulls:
      return "NULLs";
    case Fill::kEmpty:
      return "empty and zero values";
    case Fill::kLimits:
      return "limit values";
    case Fill::kText:
      return "non-ASCII text and binary";
  }
  return "?";
}

// Two-, three- and four-byte UTF-8 characters: "é€😀".
inline constexpr std::string_view kWideText = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
// NUL bytes, a byte that starts no UTF-8 character and a cut-off four-byte sequence.
inline constexpr std::string_view kBinary{"\0\xff\0\x01\xf0\x9f", 6};

struct Filler {
  Fill fill = Fill::kValues;
  std::string tag;
  int counter = 0;

  // A text unique to the tag and the field.
  std::string Unique() {
    std::string v = tag + "_" + std::to_string(++counter);
    if (fill == Fill::kText) v += kWideText;
    return v;
  }

  void operator()(std::string_view, std::string& v) { v = Unique(); }
  void operator()(std::string_view, bool& v) {
    ++counter;
    v = fill == Fill::kLimits || (fill != Fill::kEmpty && counter % 2 == 0);
  }
  template <class I>
  requires std::is_integral_v<I>
  void operator()(std::string_view, I& v) {
    ++counter;
    switch (fill) {
      case Fill::kEmpty:
        v = 0;
        break;
      case Fill::kLimits:
        v = std::is_unsigned_v<I> || counter % 2 == 0 ? std::numeric_limits<I>::max()
                                                      : std::numeric_limits<I>::min();
        break;
      default:
        v = static_cast<I>(100 + counter);
    }
  }
  template <class T>
  void operator()(std::string_view name, mysql::Null<T>& v) {
    if (fill == Fill::kNulls) {
      v = mysql::Null<T>();
      return;
    }
    T inner{};
    if constexpr (std::is_same_v<T, std::string>) {
      ++counter;
      inner = fill == Fill::kEmpty ? std::string() : Unique();
    } else {
      (*this)(name, inner);
    }
    v = mysql::Null<T>(inner);
  }
  void operator()(std::string_view, mysql::Bytes& v) {
    switch (fill) {
      case Fill::kNulls:
        v = mysql::Bytes();
        break;
      case Fill::kEmpty:
        v = mysql::Bytes(std::string());
        break;
      case Fill::kText:
        v = mysql::Bytes(std::string(kBinary) + std::string(kWideText));
        break;
      default:
        v =
            mysql::Bytes(std::string("\0\xff\x01"
                                     "bin",
                                     6));
    }
  }
  void operator()(std::string_view, mysql::RawJSON& v) {
    ++counter;
    switch (fill) {
      case Fill::kEmpty:
        v = mysql::RawJSON("{}");
        break;
      case Fill::kLimits:
        v = mysql::RawJSON(R"({"min":-9223372036854775808,"max":18446744073709551615})");
        break;
      case Fill::kText:
        v = mysql::RawJSON(R"({"text":")" + std::string(kWideText) + R"(","n":)" +
                           std::to_string(counter) + "}");
        break;
      default:
        v = mysql::RawJSON(R"({"k":[1,"<x>"],"n":)" + std::to_string(counter) + "}");
    }
  }
  void operator()(std::string_view, dbtype::StringSlice& v) {
    switch (fill) {
      case Fill::kNulls:
        v = dbtype::StringSlice();
        break;
      case Fill::kEmpty:
        v = dbtype::StringSlice{""};
        break;
      case Fill::kText:
        v = dbtype::StringSlice{std::string(kWideText), "\"\\/\t"};
        break;
      default:
        v = dbtype::StringSlice{"a", "b c", "\"q\""};
    }
  }
  void operator()(std::string_view, dbtype::NullHealthcheck& v) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    switch (fill) {
      case Fill::kNulls:
        v = {};
        break;
      case Fill::kEmpty:
        v = {dbtype::Healthcheck{"GET", "/", 0, 0, 0, 0}, true};
        break;
      case Fill::kLimits:
        v = {dbtype::Healthcheck{"GET", "/health", kMax, kMax, kMax, kMax}, true};
        break;
      case Fill::kText:
        v = {dbtype::Healthcheck{"GET", "/" + std::string(kWideText), 10, 2, 3, 1}, true};
        break;
      default:
        v = {dbtype::Healthcheck{"GET", "/health", 10, 2, 3, 1}, true};
    }
  }
  void operator()(std::string_view, dbtype::ContainerStatus& v) {
    v = {};
    switch (fill) {
      case Fill::kNulls:
      case Fill::kEmpty:
        break;
      case Fill::kLimits:
        v.RestartCount = std::numeric_limits<uint32_t>::max();
        v.LastTerminationState = dbtype::TerminatedState{
            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "OOMKilled",
            std::numeric_limits<int64_t>::max()};
        break;
      case Fill::kText:
        v.RestartCount = 1;
        v.Waiting = dbtype::WaitingState{std::string(kWideText)};
        break;
      default:
        v.RestartCount = 2;
        v.LastTerminationState = dbtype::TerminatedState{1, 15, "Error", 1700000000123};
        v.Waiting = dbtype::WaitingState{"CrashLoopBackOff"};
    }
  }
  template <class E>
  requires requires { E::kValues; }
  void operator()(std::string_view, E& v) {
    ++counter;
    v = E(std::string(E::kValues[fill == Fill::kEmpty ? 0 : counter % E::kValues.size()]));
  }
};

}  // namespace velto::dbtest
