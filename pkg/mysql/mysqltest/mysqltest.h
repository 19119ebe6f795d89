// How tests reach the private MariaDB server that scripts/test (or scripts/dev-db) starts.
//
//   TEST(Something, AgainstTheServer) {
//     VELTO_REQUIRE_MYSQL(dsn);      // std::string dsn, or skip / fail
//     auto pool = mysql::Pool::Open(dsn);
//     ...
//   }
//
// The DSN comes from VELTO_TEST_MYSQL_DSN (`source out/dev-db/env`). When it is missing the
// test is skipped, except under CI=true, where a missing database is a failure: CI must
// never pass by skipping its database tests.
//
// `UniqueName` makes table and row names that parallel test processes never share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace velto::mysqltest {

inline constexpr const char* kDSNVariable = "VELTO_TEST_MYSQL_DSN";
inline constexpr const char* kRootDSNVariable = "VELTO_TEST_MYSQL_ROOT_DSN";

// The DSN, or nullopt when the variable is unset or empty.
std::optional<std::string> DSNFromEnv(const char* variable = kDSNVariable);
// True when the CI variable says "true".
bool UnderCI();
// A name unique to this process and call, and to this run: prefix + pid + a random part +
// counter.
std::string UniqueName(std::string_view prefix);

}  // namespace velto::mysqltest

// Declares `std::string var` holding the test DSN; skips or (under CI) fails without one.
#define VELTO_REQUIRE_MYSQL(var)                                                              \
  std::string var;                                                                            \
  do {                                                                                        \
    auto velto_dsn_ = ::velto::mysqltest::DSNFromEnv();                                       \
    if (!velto_dsn_) {                                                                        \
      if (::velto::mysqltest::UnderCI()) {                                                    \
        FAIL() << "VELTO_TEST_MYSQL_DSN is not set under CI; run scripts/dev-db start and "   \
                  "source out/dev-db/env";                                                    \
      }                                                                                       \
      GTEST_SKIP() << "VELTO_TEST_MYSQL_DSN is not set; run scripts/dev-db start and source " \
                      "out/dev-db/env";                                                       \
    }                                                                                         \
    var = *velto_dsn_;                                                                        \
  } while (0)
