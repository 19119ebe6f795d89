// Result<T>: a value or an error, returned by everything that can fail with a value.
//
//   Result<Config> Load(std::string_view path);
//   auto cfg = Load(path);
//   if (!cfg.ok()) return errors::Wrap(cfg.error(), "loading");
//   Use(*cfg);
//
// Functions that can fail without a value return `Error` itself. Thread-compatible.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "pkg/base/error.h"
#include "pkg/base/panic.h"

namespace velto {

template <class T>
class [[nodiscard]] Result {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): values and errors convert implicitly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {
    if (!std::get<1>(v_)) Panic("Result constructed from a nil error");
  }
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; nil when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  // The value. Reading the value of a failed result is a programming fault.
  T& value() & {
    CheckOk();
    return std::get<0>(v_);
  }
  const T& value() const& {
    CheckOk();
    return std::get<0>(v_);
  }
  T&& value() && {
    CheckOk();
    return std::get<0>(std::move(v_));
  }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void CheckOk() const {
    if (!ok()) Panic("value of a failed Result: " + std::get<1>(v_).Text());
  }
  std::variant<T, Error> v_;
};

}  // namespace velto
