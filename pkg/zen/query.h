// Query binding: fills the fields of a record from the request's query string.
//
//   struct ListParams {
//     int32_t limit = 0;
//     bool verbose = false;
//     std::vector<std::string> ids;
//     static constexpr auto QueryFields() {
//       return std::make_tuple(zen::QueryField("limit", &ListParams::limit),
//                              zen::QueryField("verbose,omitempty", &ListParams::verbose),
//                              zen::QueryField("ids", &ListParams::ids));
//     }
//   };
//   ListParams p;
//   if (Error err = s.BindQuery(p)) return err;    // ?limit=10&ids=a&ids=b
//
// Each field names its parameter the way a JSON tag does: the text before the first ","; an
// empty name or "-" skips the field. Fields whose parameter is absent keep their value.
// Supported kinds: bool, signed and unsigned integers of 8 to 64 bits, float and double,
// std::string, and std::vector of each; anything else does not compile. The first failing
// field ends the binding. A value outside the field's range is refused (invalid_input), never
// truncated.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/parse.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"

namespace velto::zen {

class Session;

// Query-string parameters by name, each with its values in order (url.ParseQuery rules:
// "&"-separated, "+" is a space, pairs with bad escapes or ";" are dropped). Pure.
std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view raw);

template <class T, class M>
struct QueryFieldBinding {
  std::string_view tag;
  M T::*member;
};
template <class T, class M>
constexpr QueryFieldBinding<T, M> QueryField(std::string_view tag, M T::*member) {
  return {tag, member};
}

namespace internal {

// The text rules of the system (pkg/base/parse.h).
using ::velto::ParseBool;
using ::velto::ParseFloat;
using ::velto::ParseInt;
using ::velto::ParseOutcome;
using ::velto::ParseUint;

// The values of parameter `name`, or null when absent.
const std::vector<std::string>* QueryValues(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& q, std::string_view name);

// The errors of one failed conversion: `kind` is "boolean", "integer", "unsigned integer"
// or "float"; `item` is true inside a list.
Error QueryParseError(std::string_view name, std::string_view kind, bool item, ParseOutcome outcome,
                      std::string_view value);

std::string_view TagName(std::string_view tag);

template <class E>
constexpr bool kSupportedScalar = std::is_same_v<E, bool> || std::is_same_v<E, std::string> ||
                                  std::is_floating_point_v<E> ||
                                  (std::is_integral_v<E> && sizeof(E) <= 8);

template <class E>
Error ConvertOne(std::string_view name, std::string_view v, bool item, E& out) {
  if constexpr (std::is_same_v<E, std::string>) {
    out = std::string(v);
    return Error();
  } else if constexpr (std::is_same_v<E, bool>) {
    bool b = false;
    auto o = ParseBool(v, b);
    if (o != ParseOutcome::kOk) return QueryParseError(name, "boolean", item, o, v);
    out = b;
    return Error();
  } else if constexpr (std::is_floating_point_v<E>) {
    double d = 0;
    auto o = ParseFloat(v, d);
    if (o == ParseOutcome::kOk && std::is_same_v<E, float> && std::isfinite(d) &&
        std::fabs(d) > std::numeric_limits<float>::max()) {
      o = ParseOutcome::kRange;
    }
    if (o != ParseOutcome::kOk) return QueryParseError(name, "float", item, o, v);
    out = static_cast<E>(d);
    return Error();
  } else if constexpr (std::is_signed_v<E>) {
    int64_t n = 0;
    auto o = ParseInt(v, n);
    if (o == ParseOutcome::kOk &&
        (n < std::numeric_limits<E>::min() || n > std::numeric_limits<E>::max())) {
      o = ParseOutcome::kRange;
    }
    if (o != ParseOutcome::kOk) return QueryParseError(name, "integer", item, o, v);
    out = static_cast<E>(n);
    return Error();
  } else {
    uint64_t n = 0;
    auto o = ParseUint(v, n);
    if (o == ParseOutcome::kOk && n > std::numeric_limits<E>::max()) o = ParseOutcome::kRange;
    if (o != ParseOutcome::kOk) return QueryParseError(name, "unsigned integer", item, o, v);
    out = static_cast<E>(n);
    return Error();
  }
}

template <class M>
Error BindField(std::string_view name, const std::vector<std::string>& values, M& field) {
  if constexpr (requires { typename M::value_type; } && !std::is_same_v<M, std::string>) {
    using E = typename M::value_type;
    static_assert(std::is_same_v<M, std::vector<E>> && kSupportedScalar<E>,
                  "BindQuery: unsupported list element type");
    M out;
    out.reserve(values.size());
    for (const auto& v : values) {
      E e{};
      if (Error err = ConvertOne(name, v, true, e)) return err;
      out.push_back(std::move(e));
    }
    field = std::move(out);
    return Error();
  } else {
    static_assert(kSupportedScalar<M>, "BindQuery: unsupported field type");
    return ConvertOne(name, values.front(), false, field);
  }
}

}  // namespace internal

// Binds `dst` from a raw query string (what Session::BindQuery does with the request's).
template <class T>
[[nodiscard]] Error BindQueryString(std::string_view rawQuery, T& dst);

}  // namespace velto::zen

#include "pkg/zen/session.h"

namespace velto::zen {

template <class T>
Error BindQueryString(std::string_view rawQuery, T& dst) {
  auto q = ParseQuery(rawQuery);
  Error result;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (result) return;
          std::string_view name = internal::TagName(f.tag);
          if (name.empty() || name == "-") return;
          const auto* values = internal::QueryValues(q, name);
          if (values == nullptr || values->empty()) return;
          result = internal::BindField(name, *values, dst.*(f.member));
        };
        (one(field), ...);
      },
      T::QueryFields());
  return result;
}

template <class T>
Error Session::BindQuery(T& dst) const {
  return BindQueryString(r_->RawQuery, dst);
}

}  // namespace velto::zen
