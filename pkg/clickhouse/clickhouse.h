// The analytics store client: ClickHouse over its HTTP interface.
//
//   auto client = clickhouse::New({.URL = cfg.ClickHouse.URL});   // connects and pings
//   if (!client.ok()) return errors::Wrap(client.error(), "unable to create clickhouse");
//   std::unique_ptr<clickhouse::ClickHouse> store = std::move(*client);
//   auto count = store->GetDeploymentRequestCount(ctx, {.WorkspaceID = ws, ..., .Duration = 1h});
//   auto rows = store->QueryToMaps(ctx, "SELECT ...", {clickhouse::Named("x", 1)});
//   if (!rows.ok()) return rows.error();   // coded user errors with safe messages
//
// The rest of the system sees the store through the `ClickHouse` interface; `NewNoop`
// gives an implementation that does nothing and never fails, for deployments without an
// analytics store. `ConfigureUser` provisions one workspace's read-only analytics user.
//
// Thread-safe: a Client is shared by every request; its connection pool does its own
// locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/result.h"
#include "pkg/circuitbreaker/circuitbreaker.h"
#include "pkg/clickhouse/conn.h"
#include "pkg/clickhouse/exception.h"
#include "pkg/clickhouse/scan.h"
#include "pkg/clickhouse/value.h"
#include "pkg/retry/retry.h"

namespace velto::clickhouse {

struct Config {
  std::string URL;  // the DSN, see dsn.h
};

struct GetDeploymentRequestCountRequest {
  std::string WorkspaceID;
  std::string ProjectID;
  std::string EnvironmentID;
  std::string DeploymentID;
  velto::Duration Duration{0};  // how far back from now to count
};

struct GetInstanceMeterUsageRequest {
  std::string WorkspaceID;  // empty: all workspaces
  int64_t Start = 0;        // Unix milliseconds, inclusive
  int64_t End = 0;          // Unix milliseconds, exclusive
};

struct InstanceMeterUsage {
  std::string WorkspaceID;
  std::string ProjectID;
  std::string EnvironmentID;
  std::string ResourceType;
  std::string ResourceID;
  double CPUSeconds = 0;
  double MemoryGiBHours = 0;
  double DiskGiBHours = 0;
  int64_t EgressBytes = 0;

  static constexpr auto Columns() {
    using U = InstanceMeterUsage;
    return std::make_tuple(
        Column("workspace_id", &U::WorkspaceID), Column("project_id", &U::ProjectID),
        Column("environment_id", &U::EnvironmentID), Column("resource_type", &U::ResourceType),
        Column("resource_id", &U::ResourceID), Column("cpu_seconds", &U::CPUSeconds),
        Column("memory_gib_hours", &U::MemoryGiBHours), Column("disk_gib_hours", &U::DiskGiBHours),
        Column("egress_bytes", &U::EgressBytes));
  }
  friend bool operator==(const InstanceMeterUsage&, const InstanceMeterUsage&) = default;
};

// One workspace's read-only analytics user (see ConfigureUser).
struct UserConfig {
  std::string WorkspaceID;
  std::string Username;
  std::string Password;                    // sent as a statement parameter; never logged
  std::vector<std::string> AllowedTables;  // each "database.table"
  int32_t QuotaDurationSeconds = 0;
  int32_t MaxQueriesPerWindow = 0;
  int32_t MaxExecutionTimePerWindow = 0;
  int32_t MaxQueryExecutionTime = 0;
  int64_t MaxQueryMemoryBytes = 0;
  int32_t MaxQueryResultRows = 0;
  int32_t RetentionDays = 0;
};

using MapRow = std::map<std::string, Value>;

class ClickHouse {
 public:
  virtual ~ClickHouse() = default;
  virtual Error Close() = 0;
  // Creates or updates the user: row policies confining it to the workspace's rows within
  // the retention period, SELECT on the allowed tables, a quota and a settings profile.
  virtual Error ConfigureUser(const Context& ctx, const UserConfig& config) = 0;
  // The driver connection, for callers that need more than this interface; null for the
  // no-op.
  virtual clickhouse::Conn* Conn() = 0;
  virtual Error Exec(const Context& ctx, std::string_view query, const Args& args = {}) = 0;
  // Workspace id -> billable verifications and rate limits of the month, for the
  // workspaces at or above minUsage.
  virtual Result<std::map<std::string, int64_t>> GetBillableUsageAboveThreshold(
      const Context& ctx, int year, int month, int64_t minUsage) = 0;
  virtual Result<int64_t> GetDeploymentRequestCount(
      const Context& ctx, const GetDeploymentRequestCountRequest& req) = 0;
  virtual Result<std::vector<InstanceMeterUsage>> GetInstanceMeterUsage(
      const Context& ctx, const GetInstanceMeterUsageRequest& req) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  // Runs any query; failures are coded user errors (WrapClickHouseError).
  virtual Result<std::vector<MapRow>> QueryToMaps(const Context& ctx, std::string_view query,
                                                  const Args& args = {}) = 0;
};

// How New connects; tests shorten the start-up pings.
struct Options {
  int pingAttempts = 10;
  // The wait after the n-th failed ping: n seconds.
  std::function<Duration(int)> pingBackoff = [](int n) { return std::chrono::seconds(n); };
  // The deadline of each start-up ping: a server that accepts and never answers must not
  // hold start-up forever.
  Duration pingTimeout = std::chrono::seconds(5);
};

class Client final : public ClickHouse {
 public:
  Error Close() override;
  Error ConfigureUser(const Context& ctx, const UserConfig& config) override;
  clickhouse::Conn* Conn() override { return conn_.get(); }
  Error Exec(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Result<std::map<std::string, int64_t>> GetBillableUsageAboveThreshold(const Context& ctx,
                                                                        int year, int month,
                                                                        int64_t minUsage) override;
  Result<int64_t> GetDeploymentRequestCount(const Context& ctx,
                                            const GetDeploymentRequestCountRequest& req) override;
  Result<std::vector<InstanceMeterUsage>> GetInstanceMeterUsage(
      const Context& ctx, const GetInstanceMeterUsageRequest& req) override;
  Error Ping(const Context& ctx) override;
  Result<std::vector<MapRow>> QueryToMaps(const Context& ctx, std::string_view query,
                                          const Args& args = {}) override;

  // Built by New.
  Client(std::unique_ptr<clickhouse::Conn> conn);

 private:
  std::unique_ptr<clickhouse::Conn> conn_;
  // Held for inserts; the operations of this client run on conn_ directly.
  circuitbreaker::CB<bool> circuitBreaker_;
  retry::Retry retry_;
};

// Parses the DSN, opens the pool and pings the server (10 attempts, n seconds after the
// n-th failure; a refused login stops at once).
Result<std::unique_ptr<Client>> New(const Config& config, Options options = {});

// Runs `query` with the text parameters as the server's typed parameters and scans every
// row into a T by column name.
template <class T>
Result<std::vector<T>> Select(const Context& ctx, clickhouse::Conn& conn, std::string_view query,
                              const std::map<std::string, std::string>& params) {
  Args args;
  for (const auto& [name, value] : params) args.push_back(Named(name, value));
  auto rows = conn.Query(ctx, query, args);
  if (!rows.ok()) return rows.error();
  std::vector<T> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    auto values = rows->Scan(i);
    if (!values.ok()) return values.error();
    T record{};
    if (Error err = ScanRecord(record, rows->Columns(), *values)) return err;
    out.push_back(std::move(record));
  }
  if (Error err = rows->Err()) return err;
  return out;
}

// An analytics failure as a coded user error: resource limits by their text or server
// code, anything else as invalid_analytics_query with ExtractUserFriendlyError's message.
// Nil for nil.
Error WrapClickHouseError(const Error& err);
// The message of a failed query that is safe and useful to show to the caller.
std::string ExtractUserFriendlyError(const Error& err);
// Whether a failure means the server refused the credentials.
bool IsAuthenticationError(const Error& err);
// Whether VELTO_CLICKHOUSE_DRIVER_DEBUG (trimmed, any letter case) is "true": then the
// transport's debug lines go to the process logger at debug level.
bool DriverDebugEnabled();

}  // namespace velto::clickhouse
