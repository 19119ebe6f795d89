// Request and answer records of the API, one per schema of the OpenAPI document (document.h).
//
// Handlers read requests into these records and write answers from them. `ToJson` writes a
// record in the system's JSON form (json::Writer): members in the order of the fields below,
// optional fields left out when absent. `FromJson` reads a decoded request body the way the
// handlers bind bodies: keys match member names without regard to case, unknown keys are
// ignored, and a value of the wrong type fails: that member is skipped, the others are still
// read, and the first such error is returned.
//
//   openapi::V1DeployCreateDeploymentResponseBody res;
//   res.Meta.RequestId = s.RequestID();
//   res.Data.DeploymentId = id;
//   std::string body = openapi::ToJson(res);  // {"data":{"deploymentId":"d_..."},"meta":{...}}
//
// The records are plain values: thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/json/document.h"
#include "pkg/json/json.h"

namespace velto::openapi {

struct Meta {
  std::string RequestId;
};

struct BaseError {
  std::string Detail;
  int64_t Status = 0;
  std::string Title;
  std::string Type;
};

struct ValidationError {
  std::optional<std::string> Fix;
  std::string Location;
  std::string Message;
};

struct BadRequestErrorDetails {
  std::string Detail;
  std::vector<ValidationError> Errors;  // written even when empty
  int64_t Status = 0;
  std::string Title;
  std::string Type;
};

struct BadRequestErrorResponse {
  BadRequestErrorDetails Error;
  openapi::Meta Meta;
};

// The error answers that carry only the base problem details.
struct BaseErrorResponse {
  BaseError Error;
  openapi::Meta Meta;
};
struct UnauthorizedErrorResponse : BaseErrorResponse {};
struct ForbiddenErrorResponse : BaseErrorResponse {};
struct NotFoundErrorResponse : BaseErrorResponse {};
struct TooManyRequestsErrorResponse : BaseErrorResponse {};
struct InternalServerErrorResponse : BaseErrorResponse {};

struct V1DeployGitCommit {
  std::optional<std::string> AuthorAvatarUrl;
  std::optional<std::string> AuthorHandle;
  std::optional<std::string> CommitMessage;
  std::optional<std::string> CommitSha;
  std::optional<int64_t> Timestamp;  // Unix milliseconds
};

struct V1DeployCreateDeploymentRequestBody {
  std::string App;
  std::string Branch;
  std::string DockerImage;
  std::string EnvironmentSlug;
  std::optional<V1DeployGitCommit> GitCommit;
  std::string Project;
};

struct V1DeployCreateDeploymentResponseData {
  std::string DeploymentId;
};

struct V1DeployCreateDeploymentResponseBody {
  V1DeployCreateDeploymentResponseData Data;
  openapi::Meta Meta;
};

struct V1DeployGetDeploymentRequestBody {
  std::string DeploymentId;
};

// The state of a deployment as the API reports it: one of the fourteen values below.
struct V1DeployGetDeploymentResponseDataStatus {
  std::string value;

  // True exactly for the fourteen values below (exact case).
  bool Valid() const;
  friend bool operator==(const V1DeployGetDeploymentResponseDataStatus&,
                         const V1DeployGetDeploymentResponseDataStatus&) = default;
};

namespace status {
inline constexpr std::string_view kUNSPECIFIED = "UNSPECIFIED";
inline constexpr std::string_view kPENDING = "PENDING";
inline constexpr std::string_view kSTARTING = "STARTING";
inline constexpr std::string_view kBUILDING = "BUILDING";
inline constexpr std::string_view kDEPLOYING = "DEPLOYING";
inline constexpr std::string_view kNETWORK = "NETWORK";
inline constexpr std::string_view kFINALIZING = "FINALIZING";
inline constexpr std::string_view kREADY = "READY";
inline constexpr std::string_view kFAILED = "FAILED";
inline constexpr std::string_view kSKIPPED = "SKIPPED";
inline constexpr std::string_view kAWAITING_APPROVAL = "AWAITING_APPROVAL";
inline constexpr std::string_view kSTOPPED = "STOPPED";
inline constexpr std::string_view kSUPERSEDED = "SUPERSEDED";
inline constexpr std::string_view kCANCELLED = "CANCELLED";
}  // namespace status

struct V1DeployDeploymentStep {
  std::optional<int64_t> CreatedAt;  // Unix milliseconds
  std::optional<std::string> ErrorMessage;
  std::optional<std::string> Message;
  std::optional<std::string> Status;
};

struct V1DeployGetDeploymentResponseData {
  std::optional<std::string> ErrorMessage;
  std::optional<std::vector<std::string>> Hostnames;
  std::string Id;
  V1DeployGetDeploymentResponseDataStatus Status;
  std::optional<std::vector<V1DeployDeploymentStep>> Steps;
};

struct V1DeployGetDeploymentResponseBody {
  V1DeployGetDeploymentResponseData Data;
  openapi::Meta Meta;
};

struct V1LivenessResponseData {
  std::string Message;
};

struct V1LivenessResponseBody {
  V1LivenessResponseData Data;
  openapi::Meta Meta;
};

// ---- JSON ----------------------------------------------------------------------------------

void ToJson(json::Writer& w, const Meta& v);
void ToJson(json::Writer& w, const BaseError& v);
void ToJson(json::Writer& w, const ValidationError& v);
void ToJson(json::Writer& w, const BadRequestErrorDetails& v);
void ToJson(json::Writer& w, const BadRequestErrorResponse& v);
void ToJson(json::Writer& w, const BaseErrorResponse& v);
void ToJson(json::Writer& w, const V1DeployGitCommit& v);
void ToJson(json::Writer& w, const V1DeployCreateDeploymentRequestBody& v);
void ToJson(json::Writer& w, const V1DeployCreateDeploymentResponseData& v);
void ToJson(json::Writer& w, const V1DeployCreateDeploymentResponseBody& v);
void ToJson(json::Writer& w, const V1DeployGetDeploymentRequestBody& v);
void ToJson(json::Writer& w, const V1DeployDeploymentStep& v);
void ToJson(json::Writer& w, const V1DeployGetDeploymentResponseData& v);
void ToJson(json::Writer& w, const V1DeployGetDeploymentResponseBody& v);
void ToJson(json::Writer& w, const V1LivenessResponseData& v);
void ToJson(json::Writer& w, const V1LivenessResponseBody& v);

// The compact JSON text of any record above.
template <class T>
std::string ToJson(const T& v) {
  json::Writer w;
  ToJson(w, v);
  return w.Take();
}

// Decoding of the request records (and of what they contain). The error names the member
// and the JSON type found, e.g. "json: cannot decode number into field project of type string".
[[nodiscard]] Error FromJson(const json::Value& v, V1DeployGitCommit& out);
[[nodiscard]] Error FromJson(const json::Value& v, V1DeployCreateDeploymentRequestBody& out);
[[nodiscard]] Error FromJson(const json::Value& v, V1DeployGetDeploymentRequestBody& out);

}  // namespace velto::openapi
