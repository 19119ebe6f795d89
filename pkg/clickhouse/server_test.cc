// Smoke test against a real ClickHouse server, started here on loopback from the Debian
// package (scripts/apt/clickhouse.txt). Debian 12 ships 18.16, which predates typed query
// parameters and most provisioning statements; it is still a real peer for connecting,
// credentials, plain queries, positional binding, result types and its exception format.
// Skips when the server binary is absent, except under CI=true, where that fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/fault/fault.h"

namespace velto::clickhouse {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerBinary = "/usr/sbin/clickhouse-server";
// Written unescaped into both users.xml and the DSN, so it must stay free of characters that are
// special in XML or in a URL.
constexpr const char* kPassword = "smoke-pass";
// Checked only between attempts, so startup can overrun it by about one ping timeout and one
// pause.
constexpr auto kStartTimeout = 90s;
// How long the server may take to exit after SIGTERM before it is killed.
constexpr auto kStopTimeout = 30s;

// Binds to port 0, which makes the kernel pick an unused port, then reads the choice back with
// getsockname. The socket is closed before returning so that the server can bind the number
// itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // In and out: it must hold the buffer size before the call, and getsockname overwrites it with
  // the size of the address.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Runs one server for the whole suite, hence the static state: tables made by one test are visible
// to the next. SetUpTestSuite starts the server and records the outcome in ready_, SetUp turns
// that outcome into a skip or a failure for each test, and TearDownTestSuite stops the server and
// removes its directory.
class RealServer : public ::testing::Test {
 protected:
  // Reports nothing itself. An early return leaves ready_ false, and SetUp explains the reason.
  static void SetUpTestSuite() {
    if (::access(kServerBinary, X_OK) != 0) return;
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/velto-clickhouse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/data");
    std::filesystem::create_directories(dir_ + "/tmp");
    std::filesystem::create_directories(dir_ + "/user_files");
    httpPort_ = FreePort();
    // Used only in the configuration below; the tests connect through httpPort_.
    int tcpPort = FreePort();
    // The stream is a temporary, destroyed at the end of the statement. The file is therefore
    // flushed and closed before the server is started to read it.
    std::ofstream(dir_ + "/config.xml")
        << "<?xml version=\"1.0\"?>\n<yandex>\n"
        << "  <logger><level>warning</level><log>" << dir_ << "/server.log</log><errorlog>" << dir_
        << "/server.err.log</errorlog><size>10M</size><count>1</count></logger>\n"
        << "  <http_port>" << httpPort_ << "</http_port>\n"
        << "  <tcp_port>" << tcpPort << "</tcp_port>\n"
        << "  <listen_host>127.0.0.1</listen_host>\n"
        << "  <max_connections>64</max_connections>\n"
        << "  <max_concurrent_queries>16</max_concurrent_queries>\n"
        << "  <uncompressed_cache_size>67108864</uncompressed_cache_size>\n"
        << "  <mark_cache_size>67108864</mark_cache_size>\n"
        << "  <path>" << dir_ << "/data/</path>\n"
        << "  <tmp_path>" << dir_ << "/tmp/</tmp_path>\n"
        << "  <user_files_path>" << dir_ << "/user_files/</user_files_path>\n"
        << "  <users_config>" << dir_ << "/users.xml</users_config>\n"
        << "  <default_profile>default</default_profile>\n"
        << "  <default_database>default</default_database>\n"
        << "  <timezone>UTC</timezone>\n"
        << "  <mlock_executable>false</mlock_executable>\n</yandex>\n";
    // Defines the one user that DSN() logs in as, reachable from loopback only. The zeros in the
    // quota mean no limit, so the only result limit the tests meet is the one a DSN sets.
    std::ofstream(dir_ + "/users.xml")
        << "<?xml version=\"1.0\"?>\n<yandex>\n"
        << "  <profiles><default><max_memory_usage>1000000000</max_memory_usage></default>"
        << "</profiles>\n"
        << "  <users><velto><password>" << kPassword << "</password>"
        << "<networks><ip>127.0.0.1</ip></networks><profile>default</profile>"
        << "<quota>default</quota></velto></users>\n"
        << "  <quotas><default><interval><duration>3600</duration><queries>0</queries>"
        << "<errors>0</errors><result_rows>0</result_rows><read_rows>0</read_rows>"
        << "<execution_time>0</execution_time></interval></default></quotas>\n</yandex>\n";

    // These strings are built before the fork and must live until execv, since argv points into
    // configArg. The child is then left with little more than system calls.
    std::string configArg = "--config-file=" + dir_ + "/config.xml";
    std::string out = dir_ + "/stdout.log";
    char* argv[] = {const_cast<char*>(kServerBinary), configArg.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server must not outlive the test, even when the test is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Sends the server's output to the file that SetUp names when startup fails. If the file
      // cannot be opened, the child goes on with the inherited streams.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(kServerBinary, argv);
      ::_exit(127);
    }
    // Zero means "no child" everywhere in this class. A -1 left here would make TearDownTestSuite
    // call kill(-1, SIGTERM), which signals every process the user is allowed to signal.
    if (pid_ < 0) pid_ = 0;
    if (pid_ == 0) return;

    // Poll until the server answers a query (or gives up or dies).
    auto dsn = ParseDSN(DSN(kPassword));
    auto conn = Conn::Open(*dsn, ConnSettings{});
    auto until = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its pid once it has exited,
      // including the exit with 127 after a failed execv. The child is reaped by then, so pid_ is
      // cleared to keep teardown from signalling a reused pid.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      // Each ping has its own limit, so one attempt that hangs cannot use up the whole start
      // timeout.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
      Error err = (*conn)->Ping(ctx);
      cancel();
      if (!err) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Stops the server before removing its directory, because a running server still writes there.
  // It also runs when startup failed, so it relies on pid_ and dir_ to tell what exists.
  static void TearDownTestSuite() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      auto until = std::chrono::steady_clock::now() + kStopTimeout;
      int status = 0;
      // Zero means still running. The pid or an error ends the loop.
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // SIGKILL cannot be caught, so the wait after it may block: it returns once the child is
        // gone and leaves no zombie.
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      pid_ = 0;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // FAIL, GTEST_SKIP and a failed ASSERT each return from here, and the test body is then not run.
  void SetUp() override {
    // Checked again because ready_ is false both for a missing binary and for a server that did
    // not start, and only the first may be skipped.
    if (::access(kServerBinary, X_OK) != 0) {
      // CI installs the server (scripts/setup): there a missing binary is a failure.
      const char* ci = std::getenv("CI");
      // The null check must come first, as a string_view cannot be built from a null pointer. Only
      // the exact text "true" counts, so CI=1 still skips.
      if (ci != nullptr && std::string_view(ci) == "true") {
        FAIL() << "clickhouse-server is not installed (" << kServerBinary
               << ") under CI; scripts/setup installs scripts/apt/clickhouse.txt";
      }
      GTEST_SKIP() << "clickhouse-server is not installed (" << kServerBinary
                   << "); install scripts/apt/clickhouse.txt to run the real-server smoke test";
    }
    ASSERT_TRUE(ready_) << "clickhouse-server did not start; see " << dir_ << "/stdout.log";
  }

  // The password goes in verbatim, and options must bring its own leading "?".
  static std::string DSN(const std::string& password, const std::string& options = "") {
    return "http://velto:" + password + "@127.0.0.1:" + std::to_string(httpPort_) + "/default" +
           options;
  }

  // Two pings 10 ms apart, so a test that expects New to fail does not wait long.
  static Options Quick() {
    Options o;
    o.pingAttempts = 2;
    o.pingBackoff = [](int) { return 10ms; };
    return o;
  }

  static inline std::string dir_;
  static inline int httpPort_ = 0;
  static inline pid_t pid_ = 0;
  static inline bool ready_ = false;
};

TEST_F(RealServer, ConnectsAndQueries) {
  auto client = New({DSN(kPassword)}, Quick());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Context ctx;
  ASSERT_FALSE((*client)->Ping(ctx));

  // Covers an unsigned literal, a bound text with a quote and a backslash, an array, a nullable
  // signed number and NULL. The small literals come back as uint64_t and toInt64(-5) as a signed
  // value, which is why the expectations spell out their types.
  auto rows = (*client)->QueryToMaps(
      ctx, "SELECT 1 AS n, ? AS s, [1, 2] AS a, toNullable(toInt64(-5)) AS m, NULL AS z",
      {Value("it's \\ ok")});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const MapRow& row = (*rows)[0];
  EXPECT_EQ(row.at("n"), Value(uint64_t{1}));
  EXPECT_EQ(row.at("s"), Value("it's \\ ok")) << "the literal binding round-trips";
  EXPECT_EQ(row.at("a"), Value(Array{Value(uint64_t{1}), Value(uint64_t{2})}));
  EXPECT_EQ(row.at("m"), Value(-5));
  EXPECT_TRUE(row.at("z").IsNull());

  // The Memory engine keeps rows only in the server's memory, so the table ends with the server.
  ASSERT_FALSE((*client)->Exec(
      ctx, "CREATE TABLE IF NOT EXISTS usage (workspace_id String, total UInt64) ENGINE = Memory"));
  ASSERT_FALSE((*client)->Exec(ctx, "INSERT INTO usage VALUES ('ws_1', 7), ('ws_2', 9)"));
  // Total is signed while the column is UInt64, so this also takes the unsigned branch of Assign:
  // 9 is below the int64_t maximum and is stored.
  struct Usage {
    std::string WorkspaceID;
    int64_t Total = 0;
    static constexpr auto Columns() {
      return std::make_tuple(Column("workspace_id", &Usage::WorkspaceID),
                             Column("total", &Usage::Total));
    }
  };
  // ORDER BY makes index 1 the ws_2 row; without it the order would not be guaranteed.
  auto usage = Select<Usage>(ctx, *(*client)->Conn(),
                             "SELECT workspace_id, total FROM usage ORDER BY workspace_id", {});
  ASSERT_TRUE(usage.ok()) << usage.error().Text();
  ASSERT_EQ(usage->size(), 2u);
  EXPECT_EQ((*usage)[1].WorkspaceID, "ws_2");
  EXPECT_EQ((*usage)[1].Total, 9);
}

TEST_F(RealServer, ServerExceptionsBecomeCodedErrors) {
  // The DSN options reach the server as settings: a result over 10 rows is to raise an exception
  // instead of being cut short.
  auto client = New({DSN(kPassword, "?max_result_rows=10&result_overflow_mode=throw")}, Quick());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Context ctx;

  auto syntax = (*client)->QueryToMaps(ctx, "SELEC 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(fault::GetCode(syntax.error()), "err:user:bad_request:invalid_analytics_query");
  const auto* exc = errors::As<Exception>(syntax.error());
  ASSERT_NE(exc, nullptr);
  // 62 is the server's syntax error, 60 below an unknown table and 396 a result over the limit.
  EXPECT_EQ(exc->code(), 62);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fault::UserFacingMessage(syntax.error()).rfind("Syntax error", 0), 0u)
      << fault::UserFacingMessage(syntax.error());

  auto missing = (*client)->QueryToMaps(ctx, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(errors::As<Exception>(missing.error())->code(), 60);

  // Asks for 100000 rows against the limit of 10.
  auto tooMany = (*client)->QueryToMaps(ctx, "SELECT number FROM system.numbers LIMIT 100000");
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(errors::As<Exception>(tooMany.error())->code(), 396);
  EXPECT_EQ(fault::GetCode(tooMany.error()),
            "err:user:unprocessable_entity:query_rows_limit_exceeded");
}

// New pings before it returns, so wrong credentials show up as a failed construction and not at
// the first query.
TEST_F(RealServer, WrongPasswordStopsAtOnce) {
  auto client = New({DSN("wrong")}, Quick());
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(IsAuthenticationError(client.error())) << client.error().Text();
  EXPECT_EQ(fault::InternalMessage(client.error()), "pinging clickhouse failed");
}

}  // namespace
}  // namespace velto::clickhouse
