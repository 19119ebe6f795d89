// Argument checks that return a coded layered error instead of stopping the process.
//
//   if (Error err = assert::All(assert::NotNil(db, "database is required"),
//                               assert::NotEmpty(name, "name must not be empty"));
//       err) {
//     return err;   // code err:velto:application:assertion_failed, no public message
//   }
//
// Every check runs (they are ordinary arguments) and All reports the first failure. The
// fault records the location of the code that called the check. Thread-safe.
//
// Use these for arguments a caller controls; a broken internal invariant is a Panic.
#pragma once

#include <any>
#include <source_location>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"

namespace velto::assert {

inline constexpr std::string_view kNotNilMessage = "expected not nil";
inline constexpr std::string_view kNotEmptyMessage = "value is empty";

namespace internal {
Error Failed(std::string_view message, std::string_view fallback, std::source_location where);

template <class T>
bool HoldsSomething(const T& value) {
  if constexpr (std::is_same_v<T, std::any>) {
    // An any holding a null pointer holds something: only the empty any is nil.
    return value.has_value();
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return false;
  } else if constexpr (requires { value == nullptr; }) {
    return !(value == nullptr);
  } else if constexpr (requires { value.has_value(); }) {
    return value.has_value();
  } else {
    return true;  // a plain value always holds something
  }
}
}  // namespace internal

// The first non-nil error in argument order, else nil.
template <class... Errs>
Error All(const Errs&... errs) {
  Error first;
  ((first = first ? first : Error(errs)), ...);
  return first;
}
inline Error All() { return Error(); }

// Nil when `value` holds something (pointers, smart pointers, functions: non-null;
// optional and any: has a value); else a fault with `message` (default "expected not nil").
template <class T>
Error NotNil(const T& value, std::string_view message = {},
             std::source_location where = std::source_location::current()) {
  if (internal::HoldsSomething(value)) return Error();
  return internal::Failed(message, kNotNilMessage, where);
}

// Nil when the text or sequence has at least one element; else a fault with `message`
// (default "value is empty").
template <class T>
requires requires(const T& v) { v.empty(); }
Error NotEmpty(const T& value, std::string_view message = {},
               std::source_location where = std::source_location::current()) {
  if (!value.empty()) return Error();
  return internal::Failed(message, kNotEmptyMessage, where);
}
inline Error NotEmpty(const char* value, std::string_view message = {},
                      std::source_location where = std::source_location::current()) {
  return NotEmpty(std::string_view(value ? value : ""), message, where);
}

}  // namespace velto::assert
