// Helpers shared by the MariaDB tests of the app, region and environment statements.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace velto::dbtest {

inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const Result<T>& r) {
  return !r.ok();
}
inline std::string Text(const Error& e) { return e.Text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r.ok() ? std::string() : r.error().Text();
}

}  // namespace velto::dbtest

// Asserts that a statement returned no error (an Error or a Result), naming it if it did.
#define VELTO_ASSERT_OK(expr)                                     \
  do {                                                            \
    const auto& velto_result_ = (expr);                           \
    ASSERT_FALSE(::velto::dbtest::Failed(velto_result_))          \
        << #expr << ": " << ::velto::dbtest::Text(velto_result_); \
  } while (0)
