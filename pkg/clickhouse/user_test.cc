/*
 * Checks which statements ConfigureUserWith sends for a config, in which order and with which
 * arguments, without a server. Valid builds a config that passes validation, a test changes what
 * it needs, and Recorder takes the place of the connection, keeping what it is given and failing
 * on request. The expected counts rest on the two tables in Valid: one user, one revoke, two row
 * policies, two grants, one quota and one profile make eight statements. Adding a table there
 * shifts these counts and the positions the tests index.
 */
#include "pkg/clickhouse/user.h"

#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_testing.h"

namespace velto::clickhouse {
namespace {

// The password holds both kinds of quote and a space, so it would stand out if it were spliced
// into a statement, and its first characters are what later tests search for. The two tables have
// different suffixes so that the sequence test sees both a filter multiplied by 1000 and a plain
// one.
UserConfig Valid() {
  UserConfig c;
  c.WorkspaceID = "ws_1";
  c.Username = "ws_1_reader";
  c.Password = "pa'ss\"wo rd";
  c.AllowedTables = {"default.api_requests_raw_v1", "default.api_requests_per_hour_v2"};
  c.QuotaDurationSeconds = 3600;
  c.MaxQueriesPerWindow = 1000;
  c.MaxExecutionTimePerWindow = 1800;
  c.MaxQueryExecutionTime = 30;
  c.MaxQueryMemoryBytes = 1000000000;
  c.MaxQueryResultRows = 10000000;
  c.RetentionDays = 30;
  return c;
}

// The function from Exec captures this, so a Recorder must stay alive and in place while that
// function is in use. Entry i of args belongs to entry i of statements.
struct Recorder {
  std::vector<std::string> statements;
  std::vector<Args> args;
  // Fails the statement that starts with `failOn` with this error.
  std::string failOn;
  Error failure;
  ExecFunc Exec() {
    return [this](const Context&, std::string_view q, const Args& a) {
      // Recording comes before the failure check, so a statement that fails is counted as sent.
      statements.emplace_back(q);
      args.push_back(a);
      // An empty failOn is ruled out first, because a zero-length prefix would match any
      // statement; empty therefore means that nothing fails.
      if (!failOn.empty() && q.substr(0, failOn.size()) == failOn) return failure;
      return Error();
    };
  }
};

TEST(ValidateIdentifiers, Table) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(UserConfig&);
    std::string error;
  };
  // An empty error marks a config that must be accepted. In the last row the newline of the table
  // name is expected back as a backslash and an n, so the message stays on one line.
  const std::vector<Case> cases = {
      {"valid", [](UserConfig&) {}, ""},
      {"hyphen in user", [](UserConfig& c) { c.Username = "ws-1"; },
       "identifier validation failed: invalid username: must contain only alphanumeric "
       "characters and underscores, got \"ws-1\""},
      {"injection in user", [](UserConfig& c) { c.Username = "a; DROP USER b"; },
       "identifier validation failed: invalid username: must contain only alphanumeric "
       "characters and underscores, got \"a; DROP USER b\""},
      {"empty workspace", [](UserConfig& c) { c.WorkspaceID = ""; },
       "identifier validation failed: invalid workspace_id: must contain only alphanumeric "
       "characters and underscores, got \"\""},
      {"quote in workspace", [](UserConfig& c) { c.WorkspaceID = "ws' OR 1=1 --"; },
       "identifier validation failed: invalid workspace_id: must contain only alphanumeric "
       "characters and underscores, got \"ws' OR 1=1 --\""},
      {"table without database", [](UserConfig& c) { c.AllowedTables = {"api_requests"}; },
       "identifier validation failed: invalid table name: must be in format 'database.table' "
       "with alphanumeric characters and underscores only, got \"api_requests\""},
      {"control character", [](UserConfig& c) { c.AllowedTables = {"a.b\n"}; },
       "identifier validation failed: invalid table name: must be in format 'database.table' "
       "with alphanumeric characters and underscores only, got \"a.b\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserConfig config = Valid();
    c.mutate(config);
    Recorder rec;
    // Going through ConfigureUserWith instead of calling ValidateIdentifiers also shows that
    // validation runs before the first statement is sent.
    Error err = ConfigureUserWith(Context::Background(), config, rec.Exec());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_TRUE(rec.statements.empty()) << "nothing reaches the server";
  }
}

TEST(TimeRetentionFilter, Table) {
  // The version suffix does not matter for the per_minute and per_hour rows, which share the
  // fallback form. The last row has per_month in the middle of the name, not at the end, and must
  // get the fallback too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default.api_requests_raw_v1",
       "time >= toUnixTimestamp(toStartOfDay(now() - INTERVAL 7 DAY)) * 1000"},
      {"default.api_requests_per_minute_v1", "time >= toStartOfDay(now() - INTERVAL 7 DAY)"},
      {"default.api_requests_per_hour_v2", "time >= toStartOfDay(now() - INTERVAL 7 DAY)"},
      {"default.api_requests_per_day_v3", "time >= today() - INTERVAL 7 DAY"},
      {"default.api_requests_per_month_v3", "time >= today() - INTERVAL 7 DAY"},
      {"default.other_table", "time >= toStartOfDay(now() - INTERVAL 7 DAY)"},
      {"default.per_month_v3_extra", "time >= toStartOfDay(now() - INTERVAL 7 DAY)"},
  };
  for (const auto& [table, want] : cases) {
    EXPECT_EQ(TimeRetentionFilter(table, 7), want) << table;
  }
}

TEST(ConfigureUser, StatementSequencePutsRowPoliciesBeforeGrants) {
  Recorder rec;
  ASSERT_FALSE(ConfigureUserWith(Context::Background(), Valid(), rec.Exec()));
  const std::vector<std::string> want = {
      "CREATE USER IF NOT EXISTS ws_1_reader IDENTIFIED WITH sha256_password BY "
      "{password:String}",
      "REVOKE ALL ON *.* FROM ws_1_reader",
      "CREATE ROW POLICY OR REPLACE workspace_ws_1_rls ON default.api_requests_raw_v1 FOR SELECT "
      "USING workspace_id = 'ws_1' AND (time >= toUnixTimestamp(toStartOfDay(now() - INTERVAL 30 "
      "DAY)) * 1000) TO ws_1_reader",
      "CREATE ROW POLICY OR REPLACE workspace_ws_1_rls ON default.api_requests_per_hour_v2 FOR "
      "SELECT USING workspace_id = 'ws_1' AND (time >= toStartOfDay(now() - INTERVAL 30 DAY)) TO "
      "ws_1_reader",
      "GRANT SELECT ON default.api_requests_raw_v1 TO ws_1_reader",
      "GRANT SELECT ON default.api_requests_per_hour_v2 TO ws_1_reader",
      "\n\t\tCREATE QUOTA OR REPLACE workspace_ws_1_quota\n\t\tFOR INTERVAL 3600 "
      "SECOND\n\t\t\tMAX queries = 1000,\n\t\t\tMAX execution_time = 1800\n\t\t\t-- MAX "
      "result_rows is intentionally NOT set here\n\t\t\t-- Per-window result row limits are too "
      "restrictive for analytics queries\n\t\t\t-- which legitimately need to return large "
      "result sets.\n\t\t\t-- Per-query limits are still enforced via the settings profile "
      "(max_result_rows).\n\t\tTO ws_1_reader\n\t",
      "\n\t\tCREATE SETTINGS PROFILE OR REPLACE workspace_ws_1_profile SETTINGS\n\t\t\t"
      "max_execution_time = 30,\n\t\t\tmax_memory_usage = 1000000000,\n\t\t\tmax_result_rows = "
      "10000000,\n\t\t\treadonly = 2\n\t\tTO ws_1_reader\n\t",
  };
  // The comparison is exact, so a change to the tabs, line breaks or embedded SQL comments of the
  // quota and profile texts fails here as well.
  EXPECT_EQ(rec.statements, want);
  // The password travels only as the typed parameter of the first statement.
  ASSERT_EQ(rec.args[0].size(), 1u);
  EXPECT_EQ(rec.args[0][0].name, "password");
  EXPECT_EQ(rec.args[0][0].value, Value("pa'ss\"wo rd"));
  // The loop starts at 1 because index 0 is the user creation, the one statement with an argument.
  for (size_t i = 1; i < rec.args.size(); ++i) EXPECT_TRUE(rec.args[i].empty());
  for (const auto& s : rec.statements) EXPECT_EQ(s.find("pa'ss"), std::string::npos);

  // Without tables the two policies and two grants drop out, leaving 8 - 4 = 4 statements, and the
  // quota moves up to index 2, right after the revoke.
  Recorder none;
  UserConfig noTables = Valid();
  noTables.AllowedTables.clear();
  ASSERT_FALSE(ConfigureUserWith(Context::Background(), noTables, none.Exec()));
  ASSERT_EQ(none.statements.size(), 4u) << "user, revoke, quota, profile";
  EXPECT_EQ(none.statements[2].find("\n\t\tCREATE QUOTA"), 0u);
}

TEST(ConfigureUser, Failures) {
  struct Case {
    std::string name;
    std::string failOn;
    Error failure;
    std::string error;  // empty: succeeds
    // The failing statement is included in this number.
    size_t statements;  // how many were sent
  };
  // A failure at step n leaves n statements: a failing first policy gives 3 and a failing first
  // grant gives 5. The two tolerated revoke codes, 192 and 492, let the run reach all 8. The quota
  // and profile prefixes begin with a newline and tabs because the statement texts do.
  const std::vector<Case> cases = {
      {"create user", "CREATE USER", errors::New("boom"), "failed to create user: boom", 1},
      {"revoke of a missing user is tolerated", "REVOKE",
       NewException(192, "UNKNOWN_USER", "There is no user `ws_1_reader`"), "", 8},
      {"revoke of a missing grant is tolerated", "REVOKE",
       NewException(492, "ACCESS_ENTITY_NOT_FOUND", "not found"), "", 8},
      {"any other revoke failure stops", "REVOKE",
       NewException(497, "ACCESS_DENIED", "Not enough privileges"),
       "failed to revoke permissions: code: 497, message: Not enough privileges", 2},
      {"revoke transport failure stops", "REVOKE", errors::New("clickhouse: timed out"),
       "failed to revoke permissions: clickhouse: timed out", 2},
      {"row policy stops before any grant", "CREATE ROW POLICY", errors::New("boom"),
       "failed to create row policy on default.api_requests_raw_v1: boom", 3},
      {"grant", "GRANT", errors::New("boom"),
       "failed to grant SELECT on default.api_requests_raw_v1: boom", 5},
      {"quota", "\n\t\tCREATE QUOTA", errors::New("boom"), "failed to create/replace quota: boom",
       7},
      {"profile", "\n\t\tCREATE SETTINGS", errors::New("boom"),
       "failed to create/replace settings profile: boom", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.failOn = c.failOn;
    rec.failure = c.failure;
    Error err = ConfigureUserWith(Context::Background(), Valid(), rec.Exec());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
      // The added prefix must wrap the cause, not replace it, so that callers can still test for
      // the original error.
      EXPECT_TRUE(errors::Is(err, c.failure));
    }
    EXPECT_EQ(rec.statements.size(), c.statements);
    for (const auto& s : rec.statements) {
      // Runs that stop before the first grant have nothing to check here; the count above covers
      // them.
      if (s.rfind("GRANT", 0) == 0) {
        // Every grant comes after all row policies.
        EXPECT_EQ(std::count_if(rec.statements.begin(), rec.statements.end(),
                                [](const std::string& x) { return x.rfind("CREATE ROW", 0) == 0; }),
                  2);
      }
    }
  }
}

TEST(ConfigureUser, LogsNeverCarryThePassword) {
  std::vector<std::string> lines;
  // The handler accepts debug level and up, so the password check also covers the most detailed
  // messages.
  logger::testonly::Reset(logger::NewTextHandler(
      logger::Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); }));
  Recorder rec;
  rec.failOn = "REVOKE";
  // A tolerated revoke failure is chosen because it makes the code log a warning while the call
  // still succeeds.
  rec.failure = NewException(192, "UNKNOWN_USER", "no user");
  ASSERT_FALSE(ConfigureUserWith(Context::Background(), Valid(), rec.Exec()));
  // The handler holds a reference to lines, so it is replaced before lines goes out of scope.
  logger::testonly::Reset();
  // With no captured lines the loop below would check nothing, so an empty log stops the test.
  ASSERT_FALSE(lines.empty());
  bool warned = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("pa'ss"), std::string::npos) << l;
    warned =
        warned || l.find("failed to revoke permissions (user may be new)") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace velto::clickhouse
