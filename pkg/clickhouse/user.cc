// ConfigureUser: one workspace's read-only analytics user.
#include "pkg/clickhouse/user.h"

#include <re2/re2.h>

#include <cstdio>
#include <string>

#include "pkg/base/quote.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/logger/logger.h"

namespace velto::clickhouse {
namespace {

// The names checked here are spliced unquoted into the statements of UserStatements, so no quote,
// space or semicolon may pass. An empty name fails because of the "+". The static is compiled
// once, on first use.
const RE2& ValidIdentifier() {
  static const RE2 re("^[a-zA-Z0-9_]+$");
  return re;
}
// Requires exactly one dot: "default.usage" passes, "usage" and "a.b.c" do not.
const RE2& ValidTableName() {
  static const RE2 re(R"(^[a-zA-Z0-9_]+\.[a-zA-Z0-9_]+$)");
  return re;
}
// Anchored at the end only and used with PartialMatch, so the database and the start of the table
// name do not matter.
const RE2& RawTablePattern() {
  static const RE2 re(R"(_raw_v\d+$)");
  return re;
}
const RE2& PerMinuteHourPattern() {
  static const RE2 re(R"(_per_minute_v\d+$|_per_hour_v\d+$)");
  return re;
}
const RE2& PerDayMonthPattern() {
  static const RE2 re(R"(_per_day_v\d+$|_per_month_v\d+$)");
  return re;
}

// Server codes that say the user (or what was to be revoked) does not exist: UNKNOWN_USER
// and ACCESS_ENTITY_NOT_FOUND. Any other failure of the revocation is real.
constexpr int32_t kUnknownUser = 192;
constexpr int32_t kAccessEntityNotFound = 492;

}  // namespace


// Returns the first violation found. An empty table list passes. The password is not checked
// because it is sent as a query parameter and not as part of the statement text.
Error ValidateIdentifiers(const UserConfig& config) {
  if (!RE2::FullMatch(config.Username, ValidIdentifier())) {
    return errors::New(
        "invalid username: must contain only alphanumeric characters and underscores, got " +
        Quote(config.Username));
  }
  if (!RE2::FullMatch(config.WorkspaceID, ValidIdentifier())) {
    return errors::New(
        "invalid workspace_id: must contain only alphanumeric characters and underscores, got " +
        Quote(config.WorkspaceID));
  }
  for (const auto& table : config.AllowedTables) {
    if (!RE2::FullMatch(table, ValidTableName())) {
      return errors::New(
          "invalid table name: must be in format 'database.table' with alphanumeric characters "
          "and underscores only, got " +
          Quote(table));
    }
  }
  return Error();
}

// Picks the retention condition by the table name's suffix, since the time column differs in type.
// With 30 days, "db.x_raw_v2" compares milliseconds, "db.x_per_hour_v1" compares with
// toStartOfDay(now() - INTERVAL 30 DAY), and "db.x_per_day_v1" with today() - INTERVAL 30 DAY.
std::string TimeRetentionFilter(std::string_view table, int32_t retentionDays) {
  std::string days = std::to_string(retentionDays);
  re2::StringPiece name(table.data(), table.size());
  if (RE2::PartialMatch(name, RawTablePattern())) {
    // toUnixTimestamp yields seconds, so the factor 1000 brings the bound to milliseconds.
    // Rounding down to the start of the day keeps the oldest day whole.
    return "time >= toUnixTimestamp(toStartOfDay(now() - INTERVAL " + days + " DAY)) * 1000";
  }
  // The second condition makes this the fallback: a name with no known suffix is treated like a
  // minute or hour table.
  if (RE2::PartialMatch(name, PerMinuteHourPattern()) ||
      !RE2::PartialMatch(name, PerDayMonthPattern())) {
    return "time >= toStartOfDay(now() - INTERVAL " + days + " DAY)";
  }
  return "time >= today() - INTERVAL " + days + " DAY";
}

// Builds the statements in the order in which ConfigureUserWith runs them. Names are inserted as
// plain text, so the config must have passed ValidateIdentifiers first.
std::vector<Statement> UserStatements(const UserConfig& c) {
  const std::string& user = c.Username;
  const std::string policy = "workspace_" + c.WorkspaceID + "_rls";
  const std::string quota = "workspace_" + c.WorkspaceID + "_quota";
  const std::string profile = "workspace_" + c.WorkspaceID + "_profile";
  std::vector<Statement> out;
  // The password appears only as a typed placeholder, which ConfigureUserWith fills through
  // Named("password", ...). The two names must stay equal.
  out.push_back({Statement::kCreateUser, "",
                 "CREATE USER IF NOT EXISTS " + user +
                     " IDENTIFIED WITH sha256_password BY {password:String}"});
  // Clears the grants of an earlier run, so a table no longer in AllowedTables becomes unreadable.
  // Coming before the policies, it also leaves the user without access while they are replaced.
  out.push_back({Statement::kRevoke, "", "REVOKE ALL ON *.* FROM " + user});
  // Row policies first: a failure midway must never leave a user that can read other
  // workspaces' rows of a table it was already granted.
  for (const auto& table : c.AllowedTables) {
    // For workspace ws_1 the condition reads workspace_id = 'ws_1' AND (time >= ...), so a row
    // must belong to the workspace and lie within the retention.
    out.push_back({Statement::kRowPolicy, table,
                   "CREATE ROW POLICY OR REPLACE " + policy + " ON " + table +
                       " FOR SELECT USING workspace_id = '" + c.WorkspaceID + "' AND (" +
                       TimeRetentionFilter(table, c.RetentionDays) + ") TO " + user});
  }
  // A separate loop, so that the first grant is issued only after the policies of all tables are
  // in place.
  for (const auto& table : c.AllowedTables) {
    out.push_back({Statement::kGrant, table, "GRANT SELECT ON " + table + " TO " + user});
  }
  // The "--" lines are part of the SQL that is sent. Such a comment runs to the end of its line,
  // so the newline before TO is required; without it the quota would name no user.
  out.push_back(
      {Statement::kQuota, quota,
       "\n\t\tCREATE QUOTA OR REPLACE " + quota + "\n\t\tFOR INTERVAL " +
           std::to_string(c.QuotaDurationSeconds) +
           " SECOND\n\t\t\tMAX queries = " + std::to_string(c.MaxQueriesPerWindow) +
           ",\n\t\t\tMAX execution_time = " + std::to_string(c.MaxExecutionTimePerWindow) +
           "\n\t\t\t-- MAX result_rows is intentionally NOT set here\n\t\t\t-- Per-window result "
           "row limits are too restrictive for analytics queries\n\t\t\t-- which legitimately "
           "need to return large result sets.\n\t\t\t-- Per-query limits are still enforced via "
           "the settings profile (max_result_rows).\n\t\tTO " +
           user + "\n\t"});
  // These limits apply to each single query, while the quota counts over a window. The readonly
  // setting refuses writes by the user.
  out.push_back(
      {Statement::kProfile, profile,
       "\n\t\tCREATE SETTINGS PROFILE OR REPLACE " + profile +
           " SETTINGS\n\t\t\tmax_execution_time = " + std::to_string(c.MaxQueryExecutionTime) +
           ",\n\t\t\tmax_memory_usage = " + std::to_string(c.MaxQueryMemoryBytes) +
           ",\n\t\t\tmax_result_rows = " + std::to_string(c.MaxQueryResultRows) +
           ",\n\t\t\treadonly = 2\n\t\tTO " + user + "\n\t"});
  return out;
}

// Runs the statements through exec one by one and stops at the first real failure, without undoing
// those already done. A later run can repeat them, as they create only if absent, replace, revoke
// or grant.
Error ConfigureUserWith(const Context& ctx, const UserConfig& c, const ExecFunc& exec) {
  logger::Info("configuring clickhouse user", "workspace_id", c.WorkspaceID, "username",
               c.Username);
  // Comes before the first exec, so a bad name means that nothing reaches the server.
  if (Error err = ValidateIdentifiers(c)) {
    return errors::Wrap(err, "identifier validation failed");
  }
  // For the log only. It repeats the name built in UserStatements, so the two must change
  // together.
  const std::string policy = "workspace_" + c.WorkspaceID + "_rls";
  for (const Statement& s : UserStatements(c)) {
    switch (s.kind) {
      case Statement::kCreateUser:
        logger::Info("creating/updating clickhouse user");
        if (Error err = exec(ctx, s.text, {Named("password", c.Password)})) {
          return errors::Wrap(err, "failed to create user");
        }
        break;
      case Statement::kRevoke:
        logger::Info("revoking all permissions");
        if (Error err = exec(ctx, s.text, {})) {
          // Null when the error did not come from the server as an exception, such as a broken
          // connection. That counts as a real failure.
          const auto* exc = errors::As<Exception>(err);
          bool missing = exc != nullptr &&
                         (exc->code() == kUnknownUser || exc->code() == kAccessEntityNotFound);
          if (!missing) return errors::Wrap(err, "failed to revoke permissions");
          // Execution goes on from here: with nothing to revoke, the state the later statements
          // need already holds.
          logger::Warn("failed to revoke permissions (user may be new)", "error", err);
        }
        break;
      case Statement::kRowPolicy:
        logger::Debug("creating row policy", "table", s.subject, "policy", policy, "retention_days",
                      c.RetentionDays);
        if (Error err = exec(ctx, s.text, {})) {
          return errors::Wrap(err, "failed to create row policy on " + s.subject);
        }
        break;
      case Statement::kGrant:
        logger::Debug("granting SELECT permission", "table", s.subject);
        if (Error err = exec(ctx, s.text, {})) {
          return errors::Wrap(err, "failed to grant SELECT on " + s.subject);
        }
        break;
      case Statement::kQuota:
        logger::Info("creating/updating quota", "name", s.subject);
        if (Error err = exec(ctx, s.text, {})) {
          return errors::Wrap(err, "failed to create/replace quota");
        }
        break;
      case Statement::kProfile:
        logger::Info("creating/updating settings profile", "name", s.subject);
        if (Error err = exec(ctx, s.text, {})) {
          return errors::Wrap(err, "failed to create/replace settings profile");
        }
        break;
    }
  }
  logger::Info("successfully configured clickhouse user", "tables",
               static_cast<int64_t>(c.AllowedTables.size()), "max_queries_per_window",
               c.MaxQueriesPerWindow, "quota_duration_seconds", c.QuotaDurationSeconds);
  return Error();
}

}  // namespace velto::clickhouse
