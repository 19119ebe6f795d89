// The statements of ConfigureUser, apart from the connection so that tests can read them.
// Internal to the package; thread-safe (pure functions).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"

namespace velto::clickhouse {

struct Statement {
  enum Kind { kCreateUser, kRevoke, kRowPolicy, kGrant, kQuota, kProfile } kind;
  std::string subject;  // the table, quota or profile the statement is about
  std::string text;
};

// Nil when the user name, workspace id and tables may be written into statements.
Error ValidateIdentifiers(const UserConfig& config);
// The row-policy condition that limits a table to the retention period.
std::string TimeRetentionFilter(std::string_view table, int32_t retentionDays);
// The statements in the order they run (the config must be valid).
std::vector<Statement> UserStatements(const UserConfig& config);

using ExecFunc = std::function<Error(const Context&, std::string_view, const Args&)>;
Error ConfigureUserWith(const Context& ctx, const UserConfig& config, const ExecFunc& exec);

}  // namespace velto::clickhouse
