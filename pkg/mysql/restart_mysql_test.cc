// The server restarts while the pool holds idle connections: later statements succeed on
// fresh connections. Runs its own private server (scripts/dev-db in a directory of its own)
// so that restarting it disturbs no other test, with none of the shared server's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/mysql/conn.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/mysql/pool.h"

namespace velto::mysql {
namespace {

using namespace std::chrono_literals;

TEST(ServerRestart, PoolRecoversAfterTheServerRestarts) {
  VELTO_REQUIRE_MYSQL(sharedDSN);
  VELTO_REQUIRE_PRIVATE_MYSQL(server, "restart");
  ASSERT_EQ(server->Do("start"), 0);
  std::string dsn = server->DSN();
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

  // Twice: the connections made after the first restart are as dead after the second.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_EQ(server->Do("restart"), 0);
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
  }
  (*pool)->Close().Ignore();
}

}  // namespace
}  // namespace velto::mysql
