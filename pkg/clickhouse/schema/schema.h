// Row records of the analytics tables the platform writes: API requests, sentinel
// requests, build steps and their log lines. Each names its columns (see
// pkg/clickhouse/scan.h); a field's column name is also its JSON key.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/clickhouse/scan.h"

namespace velto::clickhouse::schema {

// One API request with its response. ScanRecord fills only the fields whose columns are in the
// result and does not report the others, so the zero initialisers matter: without them an
// unselected number would be indeterminate.
struct ApiRequest {
  std::string RequestID;
  int64_t Time = 0;
  std::string WorkspaceID;
  std::string Host;
  std::string Method;
  std::string Path;
  std::string QueryString;
  // Keeps a list of values for each parameter name. If a scanned map repeats a key, the later
  // entry wins, because Assign clears the list under that key first: a=[1] followed by a=[2]
  // leaves a=[2].
  std::map<std::string, std::vector<std::string>> QueryParams;
  std::vector<std::string> RequestHeaders;
  std::string RequestBody;
  // Narrower than the 64-bit integers a Value carries, so Assign checks the range: 200 fits, while
  // 2147483648 is refused as "a narrower integer".
  int32_t ResponseStatus = 0;
  std::vector<std::string> ResponseHeaders;
  std::string ResponseBody;
  // Inside this struct the member hides the error type of the same name, so a method added here
  // would have to qualify that type.
  std::string Error;
  int64_t ServiceLatency = 0;
  std::string UserAgent;
  std::string IpAddress;
  std::string Region;

  // Must stay constexpr, because ScanRecord stores the tuple in a constexpr variable. Matching
  // goes by name, so the order of entries is free, but pairing a name with the wrong field of the
  // same type still compiles and puts the data in the wrong place.
  static constexpr auto Columns() {
    using R = ApiRequest;
    return std::make_tuple(
        Column("request_id", &R::RequestID), Column("time", &R::Time),
        Column("workspace_id", &R::WorkspaceID), Column("host", &R::Host),
        Column("method", &R::Method), Column("path", &R::Path),
        Column("query_string", &R::QueryString), Column("query_params", &R::QueryParams),
        Column("request_headers", &R::RequestHeaders), Column("request_body", &R::RequestBody),
        Column("response_status", &R::ResponseStatus),
        Column("response_headers", &R::ResponseHeaders), Column("response_body", &R::ResponseBody),
        Column("error", &R::Error), Column("service_latency", &R::ServiceLatency),
        Column("user_agent", &R::UserAgent), Column("ip_address", &R::IpAddress),
        Column("region", &R::Region));
  }
};

// Unlike ApiRequest this record has no error column, so a result that carries one fails in
// ScanRecord with a missing destination.
struct SentinelRequest {
  std::string RequestID;
  int64_t Time = 0;
  std::string WorkspaceID;
  std::string EnvironmentID;
  std::string ProjectID;
  std::string SentinelID;
  std::string DeploymentID;
  std::string InstanceID;
  std::string InstanceAddress;
  std::string Region;
  std::string Platform;
  std::string Method;
  std::string Host;
  std::string Path;
  std::string QueryString;
  std::map<std::string, std::vector<std::string>> QueryParams;
  std::vector<std::string> RequestHeaders;
  std::string RequestBody;
  int32_t ResponseStatus = 0;
  std::vector<std::string> ResponseHeaders;
  std::string ResponseBody;
  std::string UserAgent;
  // Spelled differently from ApiRequest::IpAddress, though both map to ip_address. Code generic
  // over the two records has to go by column name.
  std::string IPAddress;
  // The three latencies are independent columns; nothing here derives one from the others or
  // checks that they add up.
  int64_t TotalLatency = 0;
  int64_t InstanceLatency = 0;
  int64_t SentinelLatency = 0;

  // A new field needs an entry here as well. Without one the field is never filled, and selecting
  // its column is an error.
  static constexpr auto Columns() {
    using R = SentinelRequest;
    return std::make_tuple(
        Column("request_id", &R::RequestID), Column("time", &R::Time),
        Column("workspace_id", &R::WorkspaceID), Column("environment_id", &R::EnvironmentID),
        Column("project_id", &R::ProjectID), Column("sentinel_id", &R::SentinelID),
        Column("deployment_id", &R::DeploymentID), Column("instance_id", &R::InstanceID),
        Column("instance_address", &R::InstanceAddress), Column("region", &R::Region),
        Column("platform", &R::Platform), Column("method", &R::Method), Column("host", &R::Host),
        Column("path", &R::Path), Column("query_string", &R::QueryString),
        Column("query_params", &R::QueryParams), Column("request_headers", &R::RequestHeaders),
        Column("request_body", &R::RequestBody), Column("response_status", &R::ResponseStatus),
        Column("response_headers", &R::ResponseHeaders), Column("response_body", &R::ResponseBody),
        Column("user_agent", &R::UserAgent), Column("ip_address", &R::IPAddress),
        Column("total_latency", &R::TotalLatency), Column("instance_latency", &R::InstanceLatency),
        Column("sentinel_latency", &R::SentinelLatency));
  }
};

// One build step. Both times start at 0, so a record whose time columns were not selected looks
// the same as one with zero times.
struct BuildStepV1 {
  int64_t StartedAt = 0;
  int64_t CompletedAt = 0;
  std::string WorkspaceID;
  std::string ProjectID;
  std::string DeploymentID;
  std::string StepID;
  std::string Name;
  // Assign takes a boolean or an unsigned 0 or 1 for this field, so a UInt8 column works: 1
  // becomes true and 2 is a mismatch.
  bool Cached = false;
  std::string Error;
  bool HasLogs = false;

  static constexpr auto Columns() {
    using R = BuildStepV1;
    return std::make_tuple(
        Column("started_at", &R::StartedAt), Column("completed_at", &R::CompletedAt),
        Column("workspace_id", &R::WorkspaceID), Column("project_id", &R::ProjectID),
        Column("deployment_id", &R::DeploymentID), Column("step_id", &R::StepID),
        Column("name", &R::Name), Column("cached", &R::Cached), Column("error", &R::Error),
        Column("has_logs", &R::HasLogs));
  }
};

// One log line of a build step. It repeats the workspace, project, deployment and step ids of
// BuildStepV1, by which lines can be matched to their step. There is no line number, so lines with
// an equal Time have no order of their own.
struct BuildStepLogV1 {
  int64_t Time = 0;
  std::string WorkspaceID;
  std::string ProjectID;
  std::string DeploymentID;
  std::string StepID;
  std::string Message;

  static constexpr auto Columns() {
    using R = BuildStepLogV1;
    return std::make_tuple(Column("time", &R::Time), Column("workspace_id", &R::WorkspaceID),
                           Column("project_id", &R::ProjectID),
                           Column("deployment_id", &R::DeploymentID), Column("step_id", &R::StepID),
                           Column("message", &R::Message));
  }
};

}  // namespace velto::clickhouse::schema
