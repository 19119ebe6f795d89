// JSON column types of the platform schema (package dbtype).
//
//   dbtype::StringSlice paths{"src/", "go.mod"};      // stored as ["src/","go.mod"]
//   dbtype::NullHealthcheck hc;                       // NULL when not Valid
//   dbtype::ContainerStatus cs;                       // {"restartCount":0} when zero
//
// Each reads itself from a column (`Scan`) and writes the value to bind (`Value`), in the
// system's compact JSON with members in field order. Value types; thread-compatible.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/mysql/value.h"

namespace velto::dbtype {

// A list of texts stored as a JSON array of strings. NULL, an empty text and "null" read as
// the empty list; the empty list is written as "[]".
class StringSlice : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  StringSlice() = default;
  StringSlice(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}  // NOLINT

  Error Scan(const mysql::Value& v);
  Result<mysql::Value> Value() const;
  std::string MarshalJSON() const;
  // "null" gives the empty list; a decoding error leaves the list unchanged.
  Error UnmarshalJSON(std::string_view data);
};

// The health check of a deployment or an app's runtime settings.
struct Healthcheck {
  std::string Method;               // "method"
  std::string Path;                 // "path"
  int64_t IntervalSeconds = 0;      // "intervalSeconds"
  int64_t TimeoutSeconds = 0;       // "timeoutSeconds"
  int64_t FailureThreshold = 0;     // "failureThreshold"
  int64_t InitialDelaySeconds = 0;  // "initialDelaySeconds"
  friend bool operator==(const Healthcheck&, const Healthcheck&) = default;
};

// The `healthcheck` columns: a health check or none.
struct NullHealthcheck {
  std::optional<::velto::dbtype::Healthcheck> Healthcheck;
  bool Valid = false;

  // NULL, "", "null": none. A decoding error leaves the value unchanged.
  Error Scan(const mysql::Value& v);
  // NULL unless Valid and a health check is present.
  Result<mysql::Value> Value() const;
  friend bool operator==(const NullHealthcheck&, const NullHealthcheck&) = default;
};

struct TerminatedState {
  int32_t ExitCode = 0;    // "exitCode"
  int32_t Signal = 0;      // "signal"
  std::string Reason;      // "reason"
  int64_t FinishedAt = 0;  // "finishedAt", Unix milliseconds
  friend bool operator==(const TerminatedState&, const TerminatedState&) = default;
};

struct WaitingState {
  std::string Reason;  // "reason"
  friend bool operator==(const WaitingState&, const WaitingState&) = default;
};

// `instances.container_status`.
struct ContainerStatus {
  uint32_t RestartCount = 0;                            // "restartCount"
  std::optional<TerminatedState> LastTerminationState;  // "lastTerminationState", omitted when none
  std::optional<WaitingState> Waiting;                  // "waiting", omitted when none

  // NULL, "", "null": the zero status. Members missing from the document keep their values.
  Error Scan(const mysql::Value& v);
  // Always a document (the zero status is {"restartCount":0}).
  Result<mysql::Value> Value() const;
  std::string MarshalJSON() const;
  friend bool operator==(const ContainerStatus&, const ContainerStatus&) = default;
};

namespace internal {
// Decodes a JSON array of strings; the error text names what was found instead.
Error DecodeStringList(std::string_view data, std::vector<std::string>& out);
}  // namespace internal

}  // namespace velto::dbtype
