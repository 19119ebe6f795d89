// The server restarts while the pool holds idle connections: later statements succeed on
// fresh connections. Runs its own private server (scripts/dev-db in a directory of its own)
// so that restarting it disturbs no other test, with none of the shared server's settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "pkg/mysql/conn.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/mysql/pool.h"

namespace velto::mysql {
namespace {

using namespace std::chrono_literals;

int Run(const std::string& command) { return std::system(command.c_str()); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class PrivateServer {
 public:
  PrivateServer(std::string script, std::string dir)
      : script_(std::move(script)), dir_(std::move(dir)) {}
  ~PrivateServer() {
    Run(Env() + Quote(script_) + " stop >/dev/null 2>&1");
    Run("rm -rf " + Quote(dir_));
  }
  int Do(const std::string& verb) {
    return Run(Env() + Quote(script_) + " " + verb + " >/dev/null");
  }
  std::string DSN() const {
    std::ifstream in(dir_ + "/env");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::string key = "VELTO_TEST_MYSQL_DSN='";
    size_t at = s.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return s.substr(at, s.find('\'', at) - at);
  }

 private:
  // The shared server's settings (VELTO_DEV_DB_PORT above all: its port is taken) are not
  // this server's: every VELTO_DEV_DB_ variable is left out but the directory.
  std::string Env() const {
    std::string env = "env";
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with(kDevDbPrefix)) continue;
      env += " -u " + Quote(std::string(entry.substr(0, entry.find('='))));
    }
    return env + " VELTO_DEV_DB_DIR=" + Quote(dir_) + " ";
  }
  static constexpr std::string_view kDevDbPrefix = "VELTO_DEV_DB_";
  std::string script_, dir_;
};

TEST(ServerRestart, PoolRecoversAfterTheServerRestarts) {
  VELTO_REQUIRE_MYSQL(sharedDSN);
  const char* script = std::getenv("VELTO_DEV_DB_SCRIPT");
  const char* dir = std::getenv("VELTO_DEV_DB_DIR");
  if (script == nullptr || dir == nullptr) {
    if (mysqltest::UnderCI()) FAIL() << "VELTO_DEV_DB_SCRIPT is not set under CI";
    GTEST_SKIP() << "VELTO_DEV_DB_SCRIPT is not set; source out/dev-db/env";
  }
  PrivateServer server(script, std::string(dir) + "-restart-" + std::to_string(::getpid()));
  ASSERT_EQ(server.Do("start"), 0);
  std::string dsn = server.DSN();
  ASSERT_FALSE(dsn.empty());
  auto pool = Pool::Open(dsn);
  ASSERT_TRUE(pool.ok());
  (*pool)->SetMaxIdleConns(4);

  // Three connections go back to the idle list.
  {
    std::vector<Lease> held;
    for (int i = 0; i < 3; ++i) {
      auto lease = (*pool)->Acquire(Context::Background());
      ASSERT_TRUE(lease.ok()) << lease.error().Text();
      ASSERT_FALSE((*lease)->Ping(Context::Background()));
      held.push_back(std::move(*lease));
    }
  }
  ASSERT_EQ((*pool)->Stats().idle, 3);

  ASSERT_EQ(server.Do("restart"), 0);

  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto rows = (*pool)->Query(ctx, "SELECT ?", std::vector<Value>{Value(int64_t{i})});
    cancel();
    ASSERT_TRUE(rows.ok()) << "statement " << i << " after the restart: " << rows.error().Text();
    ASSERT_TRUE(rows->Next());
    int64_t got = -1;
    ASSERT_FALSE(rows->Scan(got));
    EXPECT_EQ(got, i);
  }
  (*pool)->Close().Ignore();
}

}  // namespace
}  // namespace velto::mysql
