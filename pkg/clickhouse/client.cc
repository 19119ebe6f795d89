/*
 * Turns a DSN into an opened connection pool, holds start-up until a ping succeeds, and answers
 * the store's queries through that pool. New builds the Client once the server has replied, and
 * the Client then owns the pool. The fixed queries pass their inputs as named parameters beside
 * the statement text. Their failures gain an internal message, while QueryToMaps reports failures
 * in a form meant for the caller. Methods that read rows check Err() after the loop, because a
 * statement can fail after some rows have arrived, and a partial result is then dropped.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/user.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"

namespace velto::clickhouse {
namespace {

constexpr std::string_view kInsertBreaker = "clickhouse_insert";
constexpr std::string_view kDebugEnv = "VELTO_CLICKHOUSE_DRIVER_DEBUG";
constexpr int kMaxOpenConns = 50;
constexpr Duration kConnMaxLifetime = std::chrono::hours(1);
constexpr Duration kDialTimeout = std::chrono::seconds(5);
// The largest gap between two checkpoints of a container that still counts, in ms.
constexpr std::string_view kMaxCheckpointGapMs = "120000";

// UNION ALL keeps both monthly subtotals even when they are equal, and the outer sum adds them
// before HAVING applies. A workspace with 60 verifications and 50 rate limits totals 110 and
// passes a minimum of 100, though neither part would pass alone.
constexpr std::string_view kBillableUsageQuery =
    "\n\tSELECT workspace_id, sum(count) as total\n\tFROM (\n\t\tSELECT workspace_id, sum(count) "
    "as count\n\t\tFROM default.billable_verifications_per_month_v2\n\t\tWHERE year = "
    "{year:Int32} AND month = {month:Int32}\n\t\tGROUP BY workspace_id\n\t\tUNION "
    "ALL\n\t\tSELECT workspace_id, sum(count) as count\n\t\tFROM "
    "default.billable_ratelimits_per_month_v2\n\t\tWHERE year = {year:Int32} AND month = "
    "{month:Int32}\n\t\tGROUP BY workspace_id\n\t)\n\tGROUP BY workspace_id\n\tHAVING total >= "
    "{min_usage:Int64}\n\t";

// The four ids are compared for equality, so an empty id matches only rows whose id is empty; it
// is no wildcard. There is a lower time bound and no upper one.
constexpr std::string_view kDeploymentRequestCountQuery =
    "\n\tSELECT toInt64(count()) as count\n\tFROM default.sentinel_requests_raw_v1\n\tWHERE "
    "workspace_id = {workspace_id:String}\n\t  AND project_id = {project_id:String}\n\t  AND "
    "environment_id = {environment_id:String}\n\t  AND deployment_id = "
    "{deployment_id:String}\n\t  AND time >= {since_ms:Int64}\n\t";

// Each checkpoint is paired with the next one of the same container. The last has no successor, so
// leadInFrame gives 0, dt turns negative and the outer WHERE drops it. greatest(0, ...) makes a
// counter that went backwards add nothing. Memory and disk use the smaller end of the pair times
// the gap: 1 GiB then 2 GiB, 60000 ms apart, gives 60 / 3600, about 0.0167 GiB-hours. The ts
// filter applies before the pairing, so both checkpoints must lie in the range.
constexpr std::string_view kInstanceMeterUsageQuery =
    "\n\tSELECT\n\t\tworkspace_id,\n\t\tproject_id,\n\t\tenvironment_id,\n\t\tresource_type,\n\t\t"
    "resource_id,\n\t\tsum(cpu_usec_delta) / 1e6 AS cpu_seconds,\n\t\tsum(memory_byte_ms) / 1000 "
    "/ 3600 / pow(1024, 3) AS memory_gib_hours,\n\t\tsum(disk_byte_ms) / 1000 / 3600 / pow(1024, "
    "3) AS disk_gib_hours,\n\t\ttoInt64(sum(egress_bytes_delta)) AS egress_bytes\n\tFROM "
    "(\n\t\tSELECT\n\t\t\tworkspace_id,\n\t\t\tproject_id,\n\t\t\tenvironment_id,\n\t\t\tresource_"
    "type,\n\t\t\tresource_id,\n\t\t\tleadInFrame(ts) OVER w - ts AS dt,\n\t\t\tgreatest(0, "
    "leadInFrame(cpu_usage_usec) OVER w - cpu_usage_usec) AS cpu_usec_delta,\n\t\t\tgreatest(0, "
    "leadInFrame(network_egress_public_bytes) OVER w - network_egress_public_bytes) AS "
    "egress_bytes_delta,\n\t\t\ttoFloat64(least(memory_bytes, leadInFrame(memory_bytes) OVER w)) "
    "* toFloat64(leadInFrame(ts) OVER w - ts) AS memory_byte_ms,\n\t\t\ttoFloat64(least(disk_"
    "allocated_bytes, leadInFrame(disk_allocated_bytes) OVER w)) * toFloat64(leadInFrame(ts) OVER "
    "w - ts) AS disk_byte_ms\n\t\tFROM instance_checkpoints\n\t\tWHERE ts >= {start:Int64}\n\t\t  "
    "AND ts < {end:Int64}\n\t\t  AND ({workspace_id:String} = '' OR workspace_id = "
    "{workspace_id:String})\n\t\tWINDOW w AS (\n\t\t\tPARTITION BY workspace_id, "
    "container_uid\n\t\t\tORDER BY ts, event_kind\n\t\t\tROWS BETWEEN CURRENT ROW AND 1 "
    "FOLLOWING\n\t\t)\n\t)\n\tWHERE dt > 0 AND dt <= {max_gap_ms:Int64}\n\tGROUP BY workspace_id, "
    "project_id, environment_id, resource_type, resource_id\n\tSETTINGS "
    "do_not_merge_across_partitions_select_final = 1\n\t";

bool DebugFromEnv() {
  // getenv needs a terminated string, which a string_view does not promise; the temporary lives
  // until the call has returned.
  const char* v = std::getenv(std::string(kDebugEnv).c_str());
  if (v == nullptr) return false;
  // The casts to unsigned char matter: isspace and tolower are undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true";
}

// Adds an internal message and keeps `err` in the chain, so callers can still find the server's
// Exception with errors::As. It sets no error code.
Error Internal(const Error& err, std::string message) {
  return fault::Wrap(err, fault::Internal(std::move(message)));
}

}  // namespace

bool DriverDebugEnabled() { return DebugFromEnv(); }

// Takes ownership of a pool that is already open. Five attempts leave room for four waits, 1 + 2 +
// 4 + 8 = 15 seconds in all, and a refused login is not retried because repeating it cannot help.
Client::Client(std::unique_ptr<clickhouse::Conn> conn)
    : conn_(std::move(conn)),
      circuitBreaker_(std::string(kInsertBreaker), circuitbreaker::WithMaxRequests(3),
                      circuitbreaker::WithCyclicPeriod(std::chrono::seconds(10)),
                      circuitbreaker::WithTimeout(std::chrono::seconds(30)),
                      circuitbreaker::WithTripThreshold(5)),
      retry_(retry::New(
          retry::Attempts(5),
          // 1, 2, 4, 8 seconds after the n-th failure.
          retry::Backoff([](int n) { return std::chrono::seconds(1 << (n - 1)); }),
          retry::ShouldRetry([](const Error& e) { return !IsAuthenticationError(e); }))) {}

// Every failure returns an error carrying the step's own message, and no Client exists until a
// ping has succeeded.
Result<std::unique_ptr<Client>> New(const Config& config, Options options) {
  auto dsn = ParseDSN(config.URL);
  if (!dsn.ok()) return Internal(dsn.error(), "parsing clickhouse DSN failed");
  logger::Info("initializing clickhouse client");

  ConnSettings settings;
  // Either switch is enough: the environment variable or the DSN's own debug setting. With
  // neither, settings.debug is left as it was constructed.
  if (DebugFromEnv() || dsn->debug) {
    settings.debug = [](std::string_view line) {
      logger::Debug("clickhouse: " + std::string(line));
    };
  }
  settings.maxOpenConns = kMaxOpenConns;
  settings.connMaxLifetime = kConnMaxLifetime;
  // Queries take turns over the DSN's addresses instead of preferring the first.
  settings.roundRobin = true;
  settings.dialTimeout = kDialTimeout;

  logger::Info("connecting to clickhouse");
  std::string addresses;
  // Joined before Open, which takes the DSN by move. Only the addresses are collected, so the log
  // line below carries no credentials.
  for (const std::string& a : dsn->addresses) addresses += (addresses.empty() ? "" : ",") + a;
  auto conn = Conn::Open(std::move(*dsn), std::move(settings));
  if (!conn.ok()) return Internal(conn.error(), "opening clickhouse failed");

  // A server that is down holds start-up here for the whole series of pings: say so when
  // the wait begins, with how long it may last, not only when it has failed.
  Duration longest = options.pingTimeout * options.pingAttempts;
  // No wait follows the last attempt, so the loop stops one short. With the defaults this is 10
  // pings of 5 s plus 1 + 2 + ... + 9 = 45 s, 95 s at most.
  for (int n = 1; n < options.pingAttempts; ++n) longest += options.pingBackoff(n);
  logger::Info("waiting for clickhouse to answer a ping", "addresses", addresses, "attempts",
               options.pingAttempts, "at_most", longest);

  // Each attempt has a deadline of its own, so a server that accepts connections and never
  // answers costs a bounded wait per attempt instead of hanging start-up.
  retry::Retry pings =
      retry::New(retry::Attempts(options.pingAttempts), retry::Backoff(options.pingBackoff),
                 retry::ShouldRetry([](const Error& e) { return !IsAuthenticationError(e); }));
  // The context starts from Background because start-up belongs to no request; it is made anew
  // inside the lambda so that a retry does not inherit an expired deadline.
  Error pingErr = pings.Do([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), options.pingTimeout);
    Error err = (*conn)->Ping(ctx);
    cancel();
    return err;
  });
  if (pingErr) return Internal(pingErr, "pinging clickhouse failed");
  return std::make_unique<Client>(std::move(*conn));
}

Error Client::Close() {
  if (Error err = conn_->Close()) return Internal(err, "clickhouse couldn't shut down");
  return Error();
}

// Lends ConfigureUserWith a way to run statements on this client's pool, so the provisioning logic
// needs no Client. The lambda captures `this` and is valid only while the client lives.
Error Client::ConfigureUser(const Context& ctx, const UserConfig& config) {
  return ConfigureUserWith(
      ctx, config,
      [this](const Context& c, std::string_view q, const Args& a) { return conn_->Exec(c, q, a); });
}

// Errors pass through as the connection gives them, with neither the internal message of the fixed
// queries nor the user code of QueryToMaps.
Error Client::Exec(const Context& ctx, std::string_view query, const Args& args) {
  return conn_->Exec(ctx, query, args);
}

Error Client::Ping(const Context& ctx) { return conn_->Ping(ctx); }

Result<std::map<std::string, int64_t>> Client::GetBillableUsageAboveThreshold(const Context& ctx,
                                                                              int year, int month,
                                                                              int64_t minUsage) {
  auto rows =
      conn_->Query(ctx, kBillableUsageQuery,
                   {Named("year", year), Named("month", month), Named("min_usage", minUsage)});
  if (!rows.ok()) return Internal(rows.error(), "failed to query billable usage above threshold");
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto values = rows->Scan(i);
    // An ok scan gives an empty error here, so one chain covers every check. The first failure
    // skips the rest, and the two elements are read only once the size is known to be 2.
    Error err = values.error();
    std::string workspace;
    int64_t total = 0;
    if (!err && values->size() != 2) err = errors::New("clickhouse: expected 2 columns");
    if (!err) err = internal::Assign(workspace, (*values)[0]);
    if (!err) err = internal::Assign(total, (*values)[1]);
    if (err) return Internal(err, "failed to scan usage row");
    // The query groups by workspace_id, so an id comes back once and nothing is overwritten.
    out[workspace] = total;
  }
  if (Error err = rows->Err()) return Internal(err, "error iterating usage rows");
  return out;
}

Result<int64_t> Client::GetDeploymentRequestCount(const Context& ctx,
                                                  const GetDeploymentRequestCountRequest& req) {
  // The window is measured by this process's clock, not the server's. With a Duration of one hour,
  // a now of 1700003600000 ms gives since_ms 1700000000000.
  auto now = std::chrono::system_clock::now();
  int64_t sinceMs =
      std::chrono::duration_cast<std::chrono::milliseconds>((now - req.Duration).time_since_epoch())
          .count();
  auto rows =
      conn_->Query(ctx, kDeploymentRequestCountQuery,
                   {Named("workspace_id", req.WorkspaceID), Named("project_id", req.ProjectID),
                    Named("environment_id", req.EnvironmentID),
                    Named("deployment_id", req.DeploymentID), Named("since_ms", sinceMs)});
  if (!rows.ok()) return Internal(rows.error(), "failed to query deployment request count");
  int64_t count = 0;
  // An answer without rows is not an error: the count stays 0, subject to the Err() check below.
  if (rows->size() > 0) {
    auto values = rows->Scan(0);
    // The emptiness check has to come before (*values)[0] is read; further columns would be
    // ignored.
    Error err = !values.ok()      ? values.error()
                : values->empty() ? errors::New("clickhouse: expected 1 column")
                                  : internal::Assign(count, (*values)[0]);
    if (err) return Internal(err, "failed to scan deployment request count");
  }
  if (Error err = rows->Err()) {
    return Internal(err, "error iterating deployment request count rows");
  }
  return count;
}

Result<std::vector<InstanceMeterUsage>> Client::GetInstanceMeterUsage(
    const Context& ctx, const GetInstanceMeterUsageRequest& req) {
  // Select takes its parameters as text, and the server parses them by the types in the statement,
  // such as {start:Int64}.
  std::map<std::string, std::string> params = {
      {"start", std::to_string(req.Start)},
      {"end", std::to_string(req.End)},
      {"workspace_id", req.WorkspaceID},
      {"max_gap_ms", std::string(kMaxCheckpointGapMs)},
  };
  // Columns are matched by name, so the aliases in the query and the names in
  // InstanceMeterUsage::Columns() must change together.
  auto rows = Select<InstanceMeterUsage>(ctx, *conn_, kInstanceMeterUsageQuery, params);
  if (!rows.ok()) return Internal(rows.error(), "failed to query instance meter usage");
  return rows;
}

Result<std::vector<MapRow>> Client::QueryToMaps(const Context& ctx, std::string_view query,
                                                const Args& args) {
  auto rows = conn_->Query(ctx, query, args);
  if (!rows.ok()) return WrapClickHouseError(rows.error());
  std::vector<MapRow> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    // A value that cannot be converted is not a fault in the caller's query, so it gets a fixed
    // public message and no code, unlike the two server failures handled around this loop.
    auto values = rows->Scan(i);
    if (!values.ok())
      return fault::Wrap(values.error(), fault::Public("Failed to read query results"));
    MapRow row;
    // Keyed by column name: if a query returns two columns of the same name, the later one
    // replaces the earlier.
    for (size_t c = 0; c < values->size(); ++c) row[rows->Columns()[c]] = std::move((*values)[c]);
    out.push_back(std::move(row));
  }
  if (Error err = rows->Err()) return WrapClickHouseError(err);
  return out;
}

}  // namespace velto::clickhouse
