// Error codes: the machine-readable half of every failure the API reports.
//
// A `Code` names a failure by system, category and specific name. Its URN
// ("err:velto:authentication:key_not_found") travels inside layered errors (pkg/fault); the
// error-handling middleware maps it to an HTTP status and answers with its documentation
// link, `DocsURL()`. The whole catalogue is static data in four records:
//
//   Error err = fault::New("key not found",
//                          fault::Code(codes::Auth.Authentication.KeyNotFound.URN()));
//   auto code = codes::ParseURN(urn);          // Result<Code>
//   if (code.ok()) status = StatusFor(*code);
//
// The catalogue is read-only; everything here is thread-safe. The catalogue records are
// inline variables of this header, so they are initialised before any namespace-scope
// variable of a file that includes it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace velto::codes {

// The text types of a code's parts and of its URN form.
using System = std::string;
using Category = std::string;
using URN = std::string;

// Systems: the service's own failures, and failures caused by the caller.
inline constexpr std::string_view kSystemVelto = "velto";
inline constexpr std::string_view kSystemUser = "user";

// Where the error documentation lives; DocsURL appends
// "/docs/errors/<system>/<category>/<specific>".
inline constexpr std::string_view kDocsBaseURL = "https://velto.dev";

struct Code {
  std::string System;
  std::string Category;
  std::string Specific;

  // "err:" + system + ":" + category + ":" + specific.
  codes::URN URN() const;
  // kDocsBaseURL + "/docs/errors/" + system + "/" + category + "/" + specific.
  std::string DocsURL() const;

  friend bool operator==(const Code&, const Code&) = default;
};

// Parses "err:<system>:<category>:<specific>" (exactly four ":"-separated parts, the first
// "err"; parts may be empty; the catalogue is not consulted). Otherwise the error reads
// "invalid error code format: <text>" (a plain error, not a layered one).
Result<Code> ParseCode(std::string_view text);
// ParseCode of the URN's text.
Result<Code> ParseURN(const codes::URN& urn);

// ---- The catalogue -------------------------------------------------------------------------

struct AppInternal {
  Code UnexpectedError;
  Code ServiceUnavailable;
};
struct AppValidation {
  Code InvalidInput;
  Code AssertionFailed;
};
struct AppProtection {
  Code ProtectedResource;
};
struct AppPrecondition {
  Code PreconditionFailed;
};
struct VeltoAppErrors {
  AppInternal Internal;
  AppValidation Validation;
  AppProtection Protection;
  AppPrecondition Precondition;
};

struct AuthAuthentication {
  Code Missing;
  Code Malformed;
  Code KeyNotFound;
};
struct AuthAuthorization {
  Code InsufficientPermissions;
  Code Forbidden;
  Code KeyDisabled;
  Code WorkspaceDisabled;
};
struct VeltoAuthErrors {
  AuthAuthentication Authentication;
  AuthAuthorization Authorization;
};

struct DataWorkspace {
  Code NotFound;
};
struct DataAuditLog {
  Code NotFound;
};
struct DataProject {
  Code NotFound;
};
struct DataAnalytics {
  Code NotConfigured;
  Code ConnectionFailed;
};
struct VeltoDataErrors {
  DataWorkspace Workspace;
  DataAuditLog AuditLog;
  DataProject Project;
  DataAnalytics Analytics;
};

struct UserBadRequest {
  Code MissingRequiredHeader;
  Code PermissionsQuerySyntaxError;
  Code RequestBodyTooLarge;
  Code RequestBodyUnreadable;
  Code RequestTimeout;
  Code ClientClosedRequest;
  Code InvalidAnalyticsQuery;
  Code InvalidAnalyticsTable;
  Code InvalidAnalyticsFunction;
  Code InvalidAnalyticsQueryType;
  Code QueryRangeExceedsRetention;
};
struct UserUnprocessableEntity {
  Code QueryExecutionTimeout;
  Code QueryMemoryLimitExceeded;
  Code QueryRowsLimitExceeded;
};
struct UserTooManyRequests {
  Code QueryQuotaExceeded;
  Code WorkspaceRateLimited;
};
struct UserErrors {
  UserBadRequest BadRequest;
  UserUnprocessableEntity UnprocessableEntity;
  UserTooManyRequests TooManyRequests;
};

namespace internal {
inline Code App(std::string_view category, std::string_view specific) {
  return Code{std::string(kSystemVelto), std::string(category), std::string(specific)};
}
inline Code User(std::string_view category, std::string_view specific) {
  return Code{std::string(kSystemUser), std::string(category), std::string(specific)};
}
}  // namespace internal

inline const VeltoAppErrors App{
    .Internal = {.UnexpectedError = internal::App("application", "unexpected_error"),
                 .ServiceUnavailable = internal::App("application", "service_unavailable")},
    .Validation = {.InvalidInput = internal::App("application", "invalid_input"),
                   .AssertionFailed = internal::App("application", "assertion_failed")},
    .Protection = {.ProtectedResource = internal::App("application", "protected_resource")},
    .Precondition = {.PreconditionFailed = internal::App("application", "precondition_failed")},
};

inline const VeltoAuthErrors Auth{
    .Authentication = {.Missing = internal::App("authentication", "missing"),
                       .Malformed = internal::App("authentication", "malformed"),
                       .KeyNotFound = internal::App("authentication", "key_not_found")},
    .Authorization = {.InsufficientPermissions =
                          internal::App("authentication", "insufficient_permissions"),
                      .Forbidden = internal::App("authentication", "forbidden"),
                      .KeyDisabled = internal::App("authentication", "key_disabled"),
                      .WorkspaceDisabled = internal::App("authentication", "workspace_disabled")},
};

inline const VeltoDataErrors Data{
    .Workspace = {.NotFound = internal::App("data", "workspace_not_found")},
    .AuditLog = {.NotFound = internal::App("data", "audit_log_not_found")},
    .Project = {.NotFound = internal::App("data", "project_not_found")},
    .Analytics = {.NotConfigured = internal::App("data", "analytics_not_configured"),
                  .ConnectionFailed = internal::App("data", "analytics_connection_failed")},
};

inline const UserErrors User{
    .BadRequest =
        {.MissingRequiredHeader = internal::User("bad_request", "missing_required_header"),
         .PermissionsQuerySyntaxError =
             internal::User("bad_request", "permissions_query_syntax_error"),
         .RequestBodyTooLarge = internal::User("bad_request", "request_body_too_large"),
         .RequestBodyUnreadable = internal::User("bad_request", "request_body_unreadable"),
         .RequestTimeout = internal::User("bad_request", "request_timeout"),
         .ClientClosedRequest = internal::User("bad_request", "client_closed_request"),
         .InvalidAnalyticsQuery = internal::User("bad_request", "invalid_analytics_query"),
         .InvalidAnalyticsTable = internal::User("bad_request", "invalid_analytics_table"),
         .InvalidAnalyticsFunction = internal::User("bad_request", "invalid_analytics_function"),
         .InvalidAnalyticsQueryType = internal::User("bad_request", "invalid_analytics_query_type"),
         .QueryRangeExceedsRetention =
             internal::User("bad_request", "query_range_exceeds_retention")},
    .UnprocessableEntity = {.QueryExecutionTimeout =
                                internal::User("unprocessable_entity", "query_execution_timeout"),
                            .QueryMemoryLimitExceeded = internal::User(
                                "unprocessable_entity", "query_memory_limit_exceeded"),
                            .QueryRowsLimitExceeded = internal::User("unprocessable_entity",
                                                                     "query_rows_limit_exceeded")},
    .TooManyRequests = {.QueryQuotaExceeded =
                            internal::User("too_many_requests", "query_quota_exceeded"),
                        .WorkspaceRateLimited =
                            internal::User("too_many_requests", "workspace_rate_limited")},
};

}  // namespace velto::codes
