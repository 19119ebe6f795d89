/*
 * Drives the client end to end against an in-process fake HTTP server, then the connection pool on
 * its own. Most client tests wrap their handler in Standard, which answers the start-up ping, so
 * the first recorded request is that ping and the test's own statements follow it. Handlers choose
 * an answer by the statement text, and the tests then check both the returned value and what was
 * sent. Some tests replace the process logger or set an environment variable, and these must
 * restore it before they end, since both are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pkg/base/basetest/basetest.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/fake_server.h"
#include "pkg/clickhouse/noop.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/logger_testing.h"

namespace velto::clickhouse {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "velto";
// The slash is deliberate: it has to be escaped in the DSN and must arrive unescaped in the
// header.
constexpr const char* kKey = "s3cr3t/key";

// A fake that checks credentials, answers "SELECT 1" pings, and hands every other
// statement to `next`.
fake::Handler Standard(fake::Handler next) {
  // Credentials come first, so a refused request never reaches `next`. The ping is matched by its
  // exact text, so a test that sends "SELECT 1" itself gets this answer too and not its own.
  return [next](const fake::Request& r) {
    if (auto refused = fake::CheckCredentials(r, kUser, kKey)) return *refused;
    if (r.body == "SELECT 1") return fake::Rows({"1"}, {"UInt8"}, {{"1"}});
    return next(r);
  };
}

// Short waits keep failing start-ups fast, while the 2 s ping deadline leaves room for a slow
// machine.
Options Quick(int attempts = 3) {
  Options o;
  o.pingAttempts = attempts;
  o.pingBackoff = [](int) { return 10ms; };
  o.pingTimeout = 2s;
  return o;
}

std::string URL(const fake::Server& s, const std::string& extra = "") {
  // The key's slash is written as %2F, since a bare one would end the host part of the URL.
  // `extra` carries the query string, where settings go.
  return "http://velto:s3cr3t%2Fkey@" + s.Address() + "/analytics" + extra;
}

// Records a failure and returns null instead of aborting, because ASSERT macros cannot be used in
// a function that returns a value. Callers check for null before going on.
std::unique_ptr<Client> MustNew(const std::string& url) {
  auto c = New({url}, Quick());
  if (!c.ok()) ADD_FAILURE() << c.error().Text();
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(New, ConnectsAndSendsCredentialsOnlyInHeaders) {
  fake::Server server(Standard([](const fake::Request&) { return fake::Response(); }));
  auto client = MustNew(URL(server, "?max_threads=2"));
  ASSERT_NE(client, nullptr);
  auto reqs = server.Requests();
  // Opening the pool sends nothing by itself; the single ping is all the server sees.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "SELECT 1");
  EXPECT_EQ(reqs[0].headers.at("x-clickhouse-user"), "velto");
  EXPECT_EQ(reqs[0].headers.at("x-clickhouse-key"), "s3cr3t/key");
  EXPECT_EQ(reqs[0].params.at("database"), "analytics");
  EXPECT_EQ(reqs[0].params.at("max_threads"), "2");
  EXPECT_EQ(reqs[0].params.at("default_format"), "TabSeparatedWithNamesAndTypes");
  // The searched part of the key has no character that needs escaping, so it would be found in the
  // URL whether the key was written raw or encoded.
  EXPECT_EQ(reqs[0].rawTarget.find("s3cr3t"), std::string::npos) << "no secret in the URL";
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
}

TEST(New, RefusedCredentialsStopAfterOnePing) {
  fake::Server server(Standard([](const fake::Request&) { return fake::Response(); }));
  auto client = New({"http://velto:wrong@" + server.Address()}, Quick(5));
  ASSERT_FALSE(client.ok());
  // Five attempts were allowed, but ShouldRetry turns down an authentication failure, so the first
  // answer ends the series.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(fault::InternalMessage(client.error()), "pinging clickhouse failed");
  EXPECT_NE(client.error().Text().find("code: 516"), std::string::npos) << client.error().Text();
}

TEST(New, ADownServerIsPingedEveryAttempt) {
  std::atomic<int> calls{0};
  fake::Server server([&](const fake::Request&) {
    ++calls;
    // A code other than an authentication failure, so every attempt is used.
    return fake::Exception(210, "NETWORK_ERROR", "Connection refused", 500);
  });
  auto client = New({URL(server)}, Quick(4));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(calls.load(), 4);
}

// Start-up waits here while the store is down: the log says so before the first ping.
TEST(New, TheWaitForTheServerIsLoggedWhenItBegins) {
  // Guards `lines` and `announcedBeforePing`: the log handler runs on the thread that logs, the
  // fake's handler on the server's side.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<bool> announcedBeforePing;
  logger::testonly::Reset(logger::NewTextHandler(logger::Level::kInfo, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }));
  fake::Server server([&](const fake::Request&) {
    std::lock_guard lock(mu);
    bool announced = false;
    // Evaluated while a ping is being served, so a true here proves the line was written before
    // that ping was answered, not after the series failed.
    for (const auto& l : lines) announced = announced || l.find("waiting for clickhouse") != l.npos;
    announcedBeforePing.push_back(announced);
    return fake::Exception(210, "NETWORK_ERROR", "Connection refused", 500);
  });
  Options o = Quick(3);
  o.pingBackoff = [](int n) { return n * 10ms; };
  auto client = New({URL(server)}, o);
  // The handler refers to locals of this test, so the default logger is put back before they go
  // away, and before `lines` is read without the lock.
  logger::testonly::Reset();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(announcedBeforePing, (std::vector<bool>{true, true, true}));
  std::vector<std::string> waiting;
  for (const auto& l : lines) {
    if (l.find("waiting for clickhouse") != l.npos) waiting.push_back(l);
  }
  // Announced once for the whole series, not once per attempt.
  ASSERT_EQ(waiting.size(), 1u);
  // Three pings of at most 2 s each, 10 and 20 ms between them; the address, no credentials.
  EXPECT_NE(waiting[0].find("msg=\"waiting for clickhouse to answer a ping\" addresses=" +
                            server.Address() + " attempts=3 at_most=6.03s"),
            std::string::npos)
      << waiting[0];
  EXPECT_EQ(waiting[0].find("s3cr3t"), std::string::npos) << waiting[0];
}

TEST(New, AServerThatNeverAnswersCannotHoldStartUp) {
  fake::Server server([](const fake::Request&) {
    fake::Response r;
    r.hang = true;
    return r;
  });
  // Two pings of 300 ms with 10 ms between them come to about 0.61 s, far under the 30 s checked
  // below.
  Options o = Quick(2);
  o.pingTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto client = New({URL(server)}, o);
  ASSERT_FALSE(client.ok());
  // The deadline error must survive the wrapping that New adds, or callers could not tell a silent
  // server from a refusing one.
  EXPECT_TRUE(errors::Is(client.error(), DeadlineExceeded())) << client.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "bounded, with a generous margin";
}

TEST(New, BadDSN) {
  // The scheme is rejected while parsing, so this test needs no server.
  auto client = New({"ftp://host"}, Quick());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(fault::InternalMessage(client.error()), "parsing clickhouse DSN failed");
}

TEST(Client, TypedQueriesSendTheirStatementsAndParameters) {
  fake::Server server(Standard([](const fake::Request& r) {
    if (r.body.find("billable_verifications") != std::string::npos) {
      return fake::Rows({"workspace_id", "total"}, {"String", "UInt64"},
                        {{"ws_1", "150"}, {"ws_2", "9000"}});
    }
    if (r.body.find("sentinel_requests_raw_v1") != std::string::npos) {
      // Stands for a deployment with no answer row at all, which the client has to read as zero.
      if (r.params.at("param_workspace_id") == "none") return fake::Rows({"count"}, {"Int64"}, {});
      return fake::Rows({"count"}, {"Int64"}, {{"42"}});
    }
    if (r.body.find("instance_checkpoints") != std::string::npos) {
      return fake::Rows(
          {"workspace_id", "project_id", "environment_id", "resource_type", "resource_id",
           "cpu_seconds", "memory_gib_hours", "disk_gib_hours", "egress_bytes"},
          {"String", "String", "String", "String", "String", "Float64", "Float64", "Float64",
           "Int64"},
          {{"ws_1", "p", "e", "deployment", "d_1", "1.5", "0.25", "2", "1024"}});
    }
    // A statement that none of the branches recognises fails loudly instead of returning an empty
    // result.
    return fake::Exception(62, "SYNTAX_ERROR", "unexpected");
  }));
  auto client = MustNew(URL(server));
  ASSERT_NE(client, nullptr);
  Context ctx;

  auto usage = client->GetBillableUsageAboveThreshold(ctx, 2026, 3, 100);
  ASSERT_TRUE(usage.ok()) << usage.error().Text();
  EXPECT_EQ(*usage, (std::map<std::string, int64_t>{{"ws_1", 150}, {"ws_2", 9000}}));
  // The latest recorded request is the one just made, because the calls in this test run one after
  // another.
  auto req = server.Requests().back();
  EXPECT_EQ(req.params.at("param_year"), "2026");
  EXPECT_EQ(req.params.at("param_month"), "3");
  EXPECT_EQ(req.params.at("param_min_usage"), "100");
  // rfind with position 0 tests for a prefix: the statement must begin with this text.
  EXPECT_EQ(req.body.rfind("\n\tSELECT workspace_id, sum(count) as total\n\tFROM (", 0), 0u);

  // Taken before the call, so the client's own clock reading cannot be earlier. That makes
  // `hourAgo` a firm lower bound for since_ms; the upper bound allows a minute of delay.
  auto before = std::chrono::system_clock::now();
  auto count =
      client->GetDeploymentRequestCount(ctx, {"ws_1", "p_1", "e_1", "d_1", std::chrono::hours(1)});
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(*count, 42);
  req = server.Requests().back();
  EXPECT_EQ(req.params.at("param_project_id"), "p_1");
  EXPECT_EQ(req.params.at("param_deployment_id"), "d_1");
  int64_t since = std::stoll(req.params.at("param_since_ms"));
  int64_t hourAgo = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (before - std::chrono::hours(1)).time_since_epoch())
                        .count();
  EXPECT_GE(since, hourAgo);
  EXPECT_LT(since, hourAgo + 60'000);

  auto zero = client->GetDeploymentRequestCount(ctx, {"none", "p", "e", "d", 1h});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);

  auto meter = client->GetInstanceMeterUsage(ctx, {"", 1000, 2000});
  ASSERT_TRUE(meter.ok()) << meter.error().Text();
  ASSERT_EQ(meter->size(), 1u);
  // The expected value is filled in by position, in the order the struct declares its fields.
  EXPECT_EQ((*meter)[0],
            (InstanceMeterUsage{"ws_1", "p", "e", "deployment", "d_1", 1.5, 0.25, 2, 1024}));
  req = server.Requests().back();
  EXPECT_EQ(req.params.at("param_start"), "1000");
  EXPECT_EQ(req.params.at("param_end"), "2000");
  // An empty workspace still has to be sent: the statement compares the parameter with '' to
  // decide whether to filter.
  EXPECT_EQ(req.params.at("param_workspace_id"), "");
  EXPECT_EQ(req.params.at("param_max_gap_ms"), "120000");
}

// The three queries fail at three different stages: after a good row, while converting a value,
// and before any result. Each stage has its own internal message.
TEST(Client, TypedQueryFailuresCarryTheirInternalMessages) {
  fake::Server server(Standard([](const fake::Request& r) {
    if (r.body.find("billable") != std::string::npos) {
      fake::Response rows =
          fake::Rows({"workspace_id", "total"}, {"String", "UInt64"}, {{"a", "1"}});
      // The exception follows a valid row in the same body, so Query succeeds and the failure
      // shows up only in Err() after the loop.
      rows.body += fake::ExceptionText(241, "MEMORY_LIMIT_EXCEEDED", "Memory limit exceeded");
      return rows;
    }
    if (r.body.find("sentinel") != std::string::npos) {
      return fake::Rows({"count"}, {"Int64"}, {{"not-a-number"}});
    }
    return fake::Exception(60, "UNKNOWN_TABLE", "Table default.instance_checkpoints does not exist",
                           404);
  }));
  auto client = MustNew(URL(server));
  ASSERT_NE(client, nullptr);
  auto usage = client->GetBillableUsageAboveThreshold({}, 2026, 1, 0);
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(fault::InternalMessage(usage.error()), "error iterating usage rows");
  // Wrapping keeps the server's exception reachable, so its numeric code can still be read.
  EXPECT_EQ(errors::As<Exception>(usage.error())->code(), 241);
  EXPECT_FALSE(fault::GetCode(usage.error())) << "typed queries carry no code";

  auto count = client->GetDeploymentRequestCount({}, {"w", "p", "e", "d", 1h});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(fault::InternalMessage(count.error()), "failed to scan deployment request count");

  auto meter = client->GetInstanceMeterUsage({}, {"ws", 0, 1});
  ASSERT_FALSE(meter.ok());
  EXPECT_EQ(fault::InternalMessage(meter.error()), "failed to query instance meter usage");
  EXPECT_EQ(errors::As<Exception>(meter.error())->code(), 60);
}

TEST(Client, QueryToMaps) {
  fake::Server server(Standard([](const fake::Request& r) {
    if (r.body.rfind("SELECT ok", 0) == 0) {
      // Values are in the server's tab-separated text form: \N is a null, and an array is written
      // in brackets with quoted strings.
      return fake::Rows({"name", "n", "tags"}, {"String", "Nullable(Int64)", "Array(String)"},
                        {{"a", "1", "['x']"}, {"b", "\\N", "[]"}});
    }
    if (r.body.rfind("SELECT mid", 0) == 0) {
      // One good row, then a timeout: the caller must get the error and not the single row.
      fake::Response rows = fake::Rows({"n"}, {"UInt64"}, {{"1"}});
      rows.body += fake::ExceptionText(159, "TIMEOUT_EXCEEDED", "Timeout exceeded: elapsed 5 s");
      return rows;
    }
    // The column claims Int64 but holds text, so the scan fails although the server reported no
    // error.
    if (r.body.rfind("SELECT bad", 0) == 0) return fake::Rows({"n"}, {"Int64"}, {{"x"}});
    if (r.body.rfind("SELECT quota", 0) == 0) {
      return fake::Exception(202, "TOO_MANY_SIMULTANEOUS_QUERIES", "Too many simultaneous queries");
    }
    return fake::Exception(62, "SYNTAX_ERROR", "Syntax error: failed at position 1 ('SELEC')", 400);
  }));
  auto client = MustNew(URL(server));
  ASSERT_NE(client, nullptr);

  // Mixes both kinds of argument. The positional one is written into the statement as a quoted
  // literal with its quote escaped; the named one stays a placeholder in the text and travels as a
  // request parameter.
  auto rows = client->QueryToMaps({}, "SELECT ok WHERE x = ? AND y = {y:String}",
                                  {Value("it's"), Named("y", "z")});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("name"), Value("a"));
  EXPECT_EQ((*rows)[0].at("n"), Value(1));
  EXPECT_EQ((*rows)[0].at("tags"), Value(Array{Value("x")}));
  EXPECT_TRUE((*rows)[1].at("n").IsNull());
  auto req = server.Requests().back();
  EXPECT_EQ(req.body, "SELECT ok WHERE x = 'it\\'s' AND y = {y:String}");
  EXPECT_EQ(req.params.at("param_y"), "z");

  struct Case {
    std::string query;
    std::string code;
    std::string message;
  };
  // An empty code means that no code is expected: a value that cannot be read carries a public
  // message only. The syntax error shows the server's own text, while the timeout and the quota
  // get fixed wording.
  const std::vector<Case> cases = {
      {"SELEC 1", "err:user:bad_request:invalid_analytics_query",
       "Syntax error: failed at position 1 ('SELEC')"},
      {"SELECT mid", "err:user:unprocessable_entity:query_execution_timeout",
       "Query execution time limit exceeded. Try simplifying your query or reducing the time "
       "range."},
      {"SELECT quota", "err:user:too_many_requests:query_quota_exceeded",
       "Query quota exceeded for the current time window. Please try again later."},
      {"SELECT bad", "", "Failed to read query results"},
  };
  // The first query matches none of the handler's prefixes and so falls through to its syntax
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = client->QueryToMaps({}, c.query);
    ASSERT_FALSE(got.ok());
    if (c.code.empty()) {
      EXPECT_FALSE(fault::GetCode(got.error()));
    } else {
      EXPECT_EQ(fault::GetCode(got.error()), c.code);
    }
    EXPECT_EQ(fault::UserFacingMessage(got.error()), c.message);
  }
}

TEST(Client, DeadlinesCancellationAndDroppedConnections) {
  fake::Server server(Standard([](const fake::Request& r) {
    // The answer is valid by default, so in each case below the failure comes only from the flag
    // that is set.
    fake::Response resp = fake::Rows({"n"}, {"UInt8"}, {{"1"}, {"2"}});
    if (r.body == "SELECT hang") resp.hang = true;
    if (r.body == "SELECT drop") resp.drop = true;
    if (r.body == "SELECT cut") resp.dropAfter = 9;
    return resp;
  }));
  auto client = MustNew(URL(server));
  ASSERT_NE(client, nullptr);

  // The fake never answers this statement, so only the context's deadline can end the call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto hung = client->QueryToMaps(ctx, "SELECT hang");
  cancel();
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(errors::Is(hung.error(), DeadlineExceeded())) << hung.error().Text();

  auto [cctx, ccancel] = WithCancel(Context::Background());
  // Cancels from another thread while Exec is blocked, which shows that a running request is
  // interrupted and not merely checked beforehand. The cancel function is copied into the thread.
  std::thread canceller([c = ccancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  Error cancelled = client->Exec(cctx, "SELECT hang");
  canceller.join();
  EXPECT_TRUE(errors::Is(cancelled, Canceled())) << cancelled.Text();

  // Already over before the call: answered at once, without taking a connection.
  Error early = client->Exec(cctx, "SELECT fine");
  EXPECT_TRUE(errors::Is(early, Canceled())) << early.Text();

  // An empty context has no deadline, so it is the closed connection itself that must end the
  // call.
  Error dropped = client->Exec({}, "SELECT drop");
  EXPECT_TRUE(dropped) << "a dropped connection is a failure, never a success";
  auto cut = client->QueryToMaps({}, "SELECT cut");
  EXPECT_FALSE(cut.ok());

  // The pool is still usable afterwards.
  auto fine = client->QueryToMaps({}, "SELECT fine");
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_EQ(fine->size(), 2u);
}

TEST(Client, AddressesInRotationSkipOneThatIsDown) {
  fake::Server a(
      Standard([](const fake::Request&) { return fake::Rows({"s"}, {"String"}, {{"a"}}); }));
  fake::Server b(
      Standard([](const fake::Request&) { return fake::Rows({"s"}, {"String"}, {{"b"}}); }));
  // A port that refuses connections: bound by a server that is then gone.
  std::string down;
  {
    fake::Server gone([](const fake::Request&) { return fake::Response(); });
    down = gone.Address();
  }
  auto client =
      MustNew("http://velto:s3cr3t%2Fkey@" + a.Address() + "," + down + "," + b.Address());
  ASSERT_NE(client, nullptr);
  std::map<std::string, int> seen;
  // Six queries over three addresses pass the dead one more than once, and each must still
  // succeed. The checks ask only that both live servers were used, as the exact split depends on
  // where the rotation starts and how it skips.
  for (int i = 0; i < 6; ++i) {
    auto rows = client->QueryToMaps({}, "SELECT s");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    // Each server answers with its own letter, so the value tells which one served the query.
    seen[*(*rows)[0].at("s").Get<std::string>()]++;
  }
  EXPECT_GT(seen["a"], 0);
  EXPECT_GT(seen["b"], 0);
}

TEST(Client, ConfigureUserRunsAgainstTheServer) {
  std::vector<std::string> statements;
  fake::Server server(Standard([&](const fake::Request& r) {
    // The user does not exist yet, so revoking its grants fails with UNKNOWN_USER. Provisioning
    // has to accept that and carry on, which is the case when a workspace is set up for the first
    // time.
    if (r.body.rfind("REVOKE", 0) == 0) {
      return fake::Exception(192, "UNKNOWN_USER", "There is no user `ws_1_reader`", 404);
    }
    return fake::Response();
  }));
  auto client = MustNew(URL(server));
  ASSERT_NE(client, nullptr);
  UserConfig c;
  c.WorkspaceID = "ws_1";
  c.Username = "ws_1_reader";
  c.Password = "hunter2&x=1";
  c.AllowedTables = {"default.t_raw_v1"};
  // An Error is true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(client->ConfigureUser({}, c));
  auto reqs = server.Requests();
  // One start-up ping and six provisioning statements. Index 1 is therefore the first statement,
  // the one that carries the password.
  ASSERT_EQ(reqs.size(), 1u + 6u);
  // The & and = in the password would split the query string if they were not escaped; the server
  // must get the value back whole.
  EXPECT_EQ(reqs[1].params.at("param_password"), "hunter2&x=1");
  EXPECT_EQ(reqs[1].body.find("hunter2"), std::string::npos);
  EXPECT_EQ(reqs[1].params.count("default_format"), 0u) << "statements ask for no result format";
}

TEST(Noop, EverythingSucceedsEmpty) {
  auto noop = NewNoop();
  // Called through the interface, as the rest of the system does. The buffer methods at the end
  // are not part of that interface and so go through `noop` itself.
  ClickHouse& store = *noop;
  Context ctx;
  EXPECT_FALSE(store.Ping(ctx));
  EXPECT_FALSE(store.Exec(ctx, "DROP TABLE x"));
  EXPECT_FALSE(store.ConfigureUser(ctx, UserConfig{}));
  EXPECT_TRUE(store.GetBillableUsageAboveThreshold(ctx, 2026, 1, 0)->empty());
  EXPECT_EQ(*store.GetDeploymentRequestCount(ctx, {}), 0);
  EXPECT_TRUE(store.GetInstanceMeterUsage(ctx, {})->empty());
  EXPECT_TRUE(store.QueryToMaps(ctx, "SELECT 1")->empty());
  EXPECT_EQ(store.Conn(), nullptr);
  EXPECT_FALSE(store.Close());
  noop->BufferApiRequest({});
  noop->BufferSentinelRequest({});
  noop->BufferBuildStep({});
  noop->BufferBuildStepLog({});
}

}  // namespace
}  // namespace velto::clickhouse

namespace velto::clickhouse {
namespace {

TEST(New, DefaultStartUpPingsWaitFortyFiveSecondsInAll) {
  Options defaults;
  EXPECT_EQ(defaults.pingAttempts, 10);
  Duration total{0};
  // Ten pings have nine waits between them, 1 + 2 + ... + 9 = 45 seconds; the tenth failure is
  // final and waits for nothing.
  for (int n = 1; n < defaults.pingAttempts; ++n) total += defaults.pingBackoff(n);
  EXPECT_EQ(total, std::chrono::seconds(45));
}

TEST(DriverDebug, EnvironmentSwitch) {
  // Only the word itself counts, after trimming and lowercasing. Other common spellings of yes,
  // such as "1", leave the output off.
  const std::vector<std::pair<const char*, bool>> cases = {
      {" TRUE ", true}, {"true", true}, {"True\n", true}, {"1", false},
      {"yes", false},   {"", false},    {"false", false},
  };
  for (const auto& [value, want] : cases) {
    ::setenv("VELTO_CLICKHOUSE_DRIVER_DEBUG", value, 1);
    EXPECT_EQ(DriverDebugEnabled(), want) << "'" << value << "'";
  }
  ::unsetenv("VELTO_CLICKHOUSE_DRIVER_DEBUG");
  // An unset variable is a separate path from an empty one: getenv returns null for it.
  EXPECT_FALSE(DriverDebugEnabled());
}

TEST(DriverDebug, LinesGoToTheLoggerWithoutSecrets) {
  fake::Server server(Standard([](const fake::Request&) { return fake::Response(); }));
  std::vector<std::string> lines;
  logger::testonly::Reset(logger::NewTextHandler(
      logger::Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); }));
  ::setenv("VELTO_CLICKHOUSE_DRIVER_DEBUG", "true", 1);
  // The variable is needed only during this call, since New reads it once and stores the debug
  // hook in the connection's settings.
  auto client = New({URL(server)}, Quick());
  ::unsetenv("VELTO_CLICKHOUSE_DRIVER_DEBUG");
  // The handler writes to the local `lines`, so it is removed before the checks and before that
  // vector is destroyed.
  logger::testonly::Reset();
  ASSERT_TRUE(client.ok()) << client.error().Text();
  int debugLines = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    // Not even the name of the credential header may appear, so a line that printed headers with
    // the value masked would fail too.
    EXPECT_EQ(l.find("X-ClickHouse-Key"), std::string::npos) << l;
    if (l.find("level=DEBUG") != std::string::npos && l.find("clickhouse: ") != std::string::npos) {
      ++debugLines;
    }
  }
  // Without this the loop above would pass even if no debug output had been produced.
  EXPECT_GT(debugLines, 0);
}

TEST(Conn, AnErrorQuotesTheAnswerUpTo512Bytes) {
  // A plain HTTP error (no ClickHouse exception in it) is quoted whole below and at 512
  // bytes; longer ones are cut there. Query and Exec alike.
  std::atomic<size_t> bytes{0};
  // No credentials are checked here, because the DSN below has none and the pool is opened
  // directly without New's ping.
  fake::Server server([&](const fake::Request&) {
    fake::Response r;
    r.status = 404;
    r.body = std::string(bytes.load(), 'q');
    return r;
  });
  auto conn = Conn::Open(*ParseDSN("http://" + server.Address()), ConnSettings{});
  ASSERT_TRUE(conn.ok());
  const std::string head = "clickhouse: [HTTP 404] response body: ";
  for (size_t n : {511, 512, 513}) {
    SCOPED_TRACE(n);
    bytes = n;
    // The marker appears only when something was cut: 512 bytes are quoted in full with no dots,
    // while 513 give 512 bytes followed by "...".
    const std::string want =
        head + std::string(std::min<size_t>(n, 512), 'q') + (n > 512 ? "..." : "");
    auto rows = (*conn)->Query({}, "SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Text(), want);
    EXPECT_EQ((*conn)->Exec({}, "SELECT 1").Text(), want);
  }
}

TEST(Conn, AtMostMaxOpenConnsConnectionsAtOnce) {
  fake::Server server([](const fake::Request&) {
    fake::Response r = fake::Rows({"n"}, {"UInt8"}, {{"1"}});
    // The delay makes the callers overlap. With instant answers one connection might serve them
    // all, and the limit would never be tested.
    r.delay = 50ms;
    return r;
  });
  auto dsn = ParseDSN("http://" + server.Address());
  ASSERT_TRUE(dsn.ok());
  ConnSettings settings;
  settings.maxOpenConns = 2;
  auto conn = Conn::Open(*dsn, settings);
  ASSERT_TRUE(conn.ok());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 2; ++j) {
        auto rows = (*conn)->Query({}, "SELECT 1");
        if (rows.ok() && rows->size() == 1) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  // Six threads with two queries each: the limit makes callers wait, it does not turn them away.
  EXPECT_EQ(ok.load(), 12);
  EXPECT_LE(server.Connections(), 2) << "connections are pooled and bounded";
  EXPECT_EQ(server.Requests().size(), 12u);

  // A caller waiting for a free connection gives up with its context.
  fake::Server slow([](const fake::Request&) {
    fake::Response r;
    r.hang = true;
    return r;
  });
  auto one = Conn::Open(*ParseDSN("http://" + slow.Address()), ConnSettings{.maxOpenConns = 1});
  ASSERT_TRUE(one.ok());
  // The holder keeps the one connection until the test lets it go: on a deadline of its own
  // it could free it while a slow machine had the waiting caller still on its way.
  auto [holding, letGo] = WithCancel(Context::Background());
  // The context is copied by an init-capture, as a structured binding cannot portably be captured
  // by name.
  std::thread holder([&, holding = holding] { (void)(*one)->Exec(holding, "SELECT hang"); });
  // Waits until the holder's request has reached the server; before that the one connection might
  // still be free and the next call could take it.
  ASSERT_TRUE(basetest::Eventually([&] { return !slow.Requests().empty(); }));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  // This call should spend its whole 200 ms waiting for the connection, so the deadline ends it
  // before any request is sent.
  Error waited = (*one)->Exec(ctx, "SELECT 1");
  cancel();
  EXPECT_TRUE(errors::Is(waited, DeadlineExceeded())) << waited.Text();
  EXPECT_EQ(slow.Requests().size(), 1u) << "the waiting caller never reached the server";
  // The holder's context has no deadline and the server never answers, so join would block forever
  // without this cancel.
  letGo();
  holder.join();
}

}  // namespace
}  // namespace velto::clickhouse
