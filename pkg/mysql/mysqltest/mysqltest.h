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
//
// `PrivateServer` is a MariaDB server of one test's own, for tests that restart, stop or
// freeze the server and must disturb no other test:
//
//   auto server = mysqltest::PrivateServer::FromEnv("restart");   // or skip / fail
//   ASSERT_EQ(server->Do("start"), 0);
//   auto pool = mysql::Pool::Open(server->DSN());
//   server->Signal(SIGSTOP);                                     // hung, not dead
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::mysql {
class Pool;
}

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
// Whether the server's session `id` ends (leaves the process list) within 30 s, as seen
// through `observer`: a KILL returns before the session is gone.
bool SessionEnds(mysql::Pool& observer, uint64_t id);

// scripts/dev-db run in a directory of its own, beside the shared server's
// (VELTO_DEV_DB_DIR, with the script from VELTO_DEV_DB_SCRIPT). The destructor resumes a
// stopped server, shuts it down and removes the directory. Used by one thread.
class PrivateServer {
 public:
  // nullptr when `source out/dev-db/env` was not run (the caller skips, or fails under CI).
  // `name` tells the directory apart from other private servers of the same process.
  static std::unique_ptr<PrivateServer> FromEnv(std::string_view name);
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Runs the script with `verb` ("start", "stop", "restart"); its exit status.
  int Do(const std::string& verb);
  // The database user's DSN once started (empty before).
  std::string DSN() const;
  // The server process (0 when it does not run), and a signal to it (SIGSTOP freezes it:
  // connections are still accepted by the kernel, but nothing is answered; SIGCONT resumes).
  pid_t Pid() const;
  void Signal(int sig) const;

 private:
  PrivateServer(std::string script, std::string dir)
      : script_(std::move(script)), dir_(std::move(dir)) {}
  std::string Env() const;
  std::string script_, dir_;
};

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

// Declares `std::unique_ptr<mysqltest::PrivateServer> var` (not started yet); skips or (under
// CI) fails without the dev-db environment.
#define VELTO_REQUIRE_PRIVATE_MYSQL(var, name)                                                \
  std::unique_ptr<::velto::mysqltest::PrivateServer> var =                                    \
      ::velto::mysqltest::PrivateServer::FromEnv(name);                                       \
  do {                                                                                        \
    if (!var) {                                                                               \
      if (::velto::mysqltest::UnderCI()) FAIL() << "VELTO_DEV_DB_SCRIPT is not set under CI"; \
      GTEST_SKIP() << "VELTO_DEV_DB_SCRIPT is not set; source out/dev-db/env";                \
    }                                                                                         \
  } while (0)
