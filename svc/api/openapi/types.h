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
// Each record names its schema (`kSchema`) and lists its members with their JSON names
// (`VisitFields`); ToJson and FromJson are built on that table, and a unit test compares
// every table with the document's schemas, so a record cannot drift from the document.
//
// The records are plain values: thread-compatible.
#pragma once

#include <array>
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
  static constexpr std::string_view kSchema = "Meta";
  std::string RequestId;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("requestId", self.RequestId);
  }
};

struct BaseError {
  static constexpr std::string_view kSchema = "BaseError";
  std::string Detail;
  int64_t Status = 0;
  std::string Title;
  std::string Type;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("detail", self.Detail);
    fn("status", self.Status);
    fn("title", self.Title);
    fn("type", self.Type);
  }
};

struct ValidationError {
  static constexpr std::string_view kSchema = "ValidationError";
  std::optional<std::string> Fix;
  std::string Location;
  std::string Message;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("fix", self.Fix);
    fn("location", self.Location);
    fn("message", self.Message);
  }
};

struct BadRequestErrorDetails {
  static constexpr std::string_view kSchema = "BadRequestErrorDetails";
  std::string Detail;
  std::vector<ValidationError> Errors;  // written even when empty
  int64_t Status = 0;
  std::string Title;
  std::string Type;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("detail", self.Detail);
    fn("errors", self.Errors);
    fn("status", self.Status);
    fn("title", self.Title);
    fn("type", self.Type);
  }
};

struct BadRequestErrorResponse {
  static constexpr std::string_view kSchema = "BadRequestErrorResponse";
  BadRequestErrorDetails Error;
  openapi::Meta Meta;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("error", self.Error);
    fn("meta", self.Meta);
  }
};

// The error answers that carry only the base problem details (each names its own schema).
struct BaseErrorResponse {
  BaseError Error;
  openapi::Meta Meta;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("error", self.Error);
    fn("meta", self.Meta);
  }
};
struct UnauthorizedErrorResponse : BaseErrorResponse {
  static constexpr std::string_view kSchema = "UnauthorizedErrorResponse";
};
struct ForbiddenErrorResponse : BaseErrorResponse {
  static constexpr std::string_view kSchema = "ForbiddenErrorResponse";
};
struct NotFoundErrorResponse : BaseErrorResponse {
  static constexpr std::string_view kSchema = "NotFoundErrorResponse";
};
struct TooManyRequestsErrorResponse : BaseErrorResponse {
  static constexpr std::string_view kSchema = "TooManyRequestsErrorResponse";
};
struct InternalServerErrorResponse : BaseErrorResponse {
  static constexpr std::string_view kSchema = "InternalServerErrorResponse";
};

struct V1DeployGitCommit {
  static constexpr std::string_view kSchema = "V1DeployGitCommit";
  std::optional<std::string> AuthorAvatarUrl;
  std::optional<std::string> AuthorHandle;
  std::optional<std::string> CommitMessage;
  std::optional<std::string> CommitSha;
  std::optional<int64_t> Timestamp;  // Unix milliseconds

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("authorAvatarUrl", self.AuthorAvatarUrl);
    fn("authorHandle", self.AuthorHandle);
    fn("commitMessage", self.CommitMessage);
    fn("commitSha", self.CommitSha);
    fn("timestamp", self.Timestamp);
  }
};

struct V1DeployCreateDeploymentRequestBody {
  static constexpr std::string_view kSchema = "V1DeployCreateDeploymentRequestBody";
  std::string App;
  std::string Branch;
  std::string DockerImage;
  std::string EnvironmentSlug;
  std::optional<V1DeployGitCommit> GitCommit;
  std::string Project;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("app", self.App);
    fn("branch", self.Branch);
    fn("dockerImage", self.DockerImage);
    fn("environmentSlug", self.EnvironmentSlug);
    fn("gitCommit", self.GitCommit);
    fn("project", self.Project);
  }
};

struct V1DeployCreateDeploymentResponseData {
  static constexpr std::string_view kSchema = "V1DeployCreateDeploymentResponseData";
  std::string DeploymentId;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("deploymentId", self.DeploymentId);
  }
};

struct V1DeployCreateDeploymentResponseBody {
  static constexpr std::string_view kSchema = "V1DeployCreateDeploymentResponseBody";
  V1DeployCreateDeploymentResponseData Data;
  openapi::Meta Meta;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("data", self.Data);
    fn("meta", self.Meta);
  }
};

struct V1DeployGetDeploymentRequestBody {
  static constexpr std::string_view kSchema = "V1DeployGetDeploymentRequestBody";
  std::string DeploymentId;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("deploymentId", self.DeploymentId);
  }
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

// The state of a deployment as the API reports it: one of the fourteen values below.
struct V1DeployGetDeploymentResponseDataStatus {
  // Every value, in the document's order.
  static constexpr std::array<std::string_view, 14> kValues = {
      status::kUNSPECIFIED, status::kPENDING,  status::kSTARTING,          status::kBUILDING,
      status::kDEPLOYING,   status::kNETWORK,  status::kFINALIZING,        status::kREADY,
      status::kFAILED,      status::kSKIPPED,  status::kAWAITING_APPROVAL, status::kSTOPPED,
      status::kSUPERSEDED,  status::kCANCELLED};

  std::string value;

  // True exactly for kValues (exact case).
  bool Valid() const;
  friend bool operator==(const V1DeployGetDeploymentResponseDataStatus&,
                         const V1DeployGetDeploymentResponseDataStatus&) = default;
};

struct V1DeployDeploymentStep {
  static constexpr std::string_view kSchema = "V1DeployDeploymentStep";
  std::optional<int64_t> CreatedAt;  // Unix milliseconds
  std::optional<std::string> ErrorMessage;
  std::optional<std::string> Message;
  std::optional<std::string> Status;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("createdAt", self.CreatedAt);
    fn("errorMessage", self.ErrorMessage);
    fn("message", self.Message);
    fn("status", self.Status);
  }
};

struct V1DeployGetDeploymentResponseData {
  static constexpr std::string_view kSchema = "V1DeployGetDeploymentResponseData";
  std::optional<std::string> ErrorMessage;
  std::optional<std::vector<std::string>> Hostnames;
  std::string Id;
  V1DeployGetDeploymentResponseDataStatus Status;
  std::optional<std::vector<V1DeployDeploymentStep>> Steps;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("errorMessage", self.ErrorMessage);
    fn("hostnames", self.Hostnames);
    fn("id", self.Id);
    fn("status", self.Status);
    fn("steps", self.Steps);
  }
};

struct V1DeployGetDeploymentResponseBody {
  static constexpr std::string_view kSchema = "V1DeployGetDeploymentResponseBody";
  V1DeployGetDeploymentResponseData Data;
  openapi::Meta Meta;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("data", self.Data);
    fn("meta", self.Meta);
  }
};

struct V1LivenessResponseData {
  static constexpr std::string_view kSchema = "V1LivenessResponseData";
  std::string Message;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("message", self.Message);
  }
};

struct V1LivenessResponseBody {
  static constexpr std::string_view kSchema = "V1LivenessResponseBody";
  V1LivenessResponseData Data;
  openapi::Meta Meta;

  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    fn("data", self.Data);
    fn("meta", self.Meta);
  }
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
