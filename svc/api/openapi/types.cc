#include "svc/api/openapi/types.h"

#include <array>
#include <limits>

namespace velto::openapi {
namespace {

void OptString(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.Key(key);
  w.String(*v);
}

void OptInt(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (!v) return;
  w.Key(key);
  w.Int(*v);
}

void Str(json::Writer& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}

template <class T>
void Member(json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  ToJson(w, v);
}

// ---- decoding ----

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string KindName(const json::Value& v) { return std::string(json::KindName(v.Type())); }

Error Mismatch(const json::Value& v, std::string_view field, std::string_view type) {
  return errors::New("json: cannot decode " + KindName(v) + " into field " + std::string(field) +
                     " of type " + std::string(type));
}

Error NotObject(const json::Value& v, std::string_view type) {
  return errors::New("json: cannot decode " + KindName(v) + " into value of type " +
                     std::string(type));
}

// JSON null leaves a field as it is, as the handlers' decoder always did.
Error DecodeString(const json::Value& v, std::string_view field, std::string& out) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return Mismatch(v, field, "string");
  out = v.String();
  return Error();
}

Error DecodeOptString(const json::Value& v, std::string_view field,
                      std::optional<std::string>& out) {
  if (v.IsNull()) {
    out.reset();
    return Error();
  }
  if (!v.IsString()) return Mismatch(v, field, "string");
  out = v.String();
  return Error();
}

// Only an integer literal within the 64-bit range decodes: 1.0, 1e3 and 2^63 do not.
Error DecodeOptInt64(const json::Value& v, std::string_view field, std::optional<int64_t>& out) {
  if (v.IsNull()) {
    out.reset();
    return Error();
  }
  std::optional<int64_t> n = v.IsNumber() ? v.Int64() : std::nullopt;
  if (!n) return Mismatch(v, field, "int64");
  out = *n;
  return Error();
}

// Calls fn(fieldIndex, value) for each member whose key names one of `names` (without
// regard to case); later members win, unknown members are skipped. A key spelt exactly as the
// field is named outranks the other spellings, whatever their order: the validator checks
// the exact spelling, so a differently cased duplicate must not replace the value it passed.
// A member of the wrong type is skipped too and the rest is still decoded; the first such
// error is returned.
template <size_t N, class Fn>
Error ForMembers(const json::Value& v, const std::array<std::string_view, N>& names, Fn fn) {
  std::array<bool, N> exact{};
  std::string scratch;
  for (json::Member m : v.Members()) {
    const std::string_view key = m.key.StringView(scratch);
    for (size_t i = 0; i < N; ++i) exact[i] = exact[i] || key == names[i];
  }
  Error first;
  for (json::Member m : v.Members()) {
    const std::string_view key = m.key.StringView(scratch);
    for (size_t i = 0; i < N; ++i) {
      if (EqualFold(key, names[i])) {
        if (exact[i] && key != names[i]) break;
        Error err = fn(i, m.value);
        if (err && !first) first = err;
        break;
      }
    }
  }
  return first;
}

}  // namespace

bool V1DeployGetDeploymentResponseDataStatus::Valid() const {
  static constexpr std::array<std::string_view, 14> kAll = {
      status::kUNSPECIFIED, status::kPENDING,  status::kSTARTING,          status::kBUILDING,
      status::kDEPLOYING,   status::kNETWORK,  status::kFINALIZING,        status::kREADY,
      status::kFAILED,      status::kSKIPPED,  status::kAWAITING_APPROVAL, status::kSTOPPED,
      status::kSUPERSEDED,  status::kCANCELLED};
  for (std::string_view s : kAll) {
    if (value == s) return true;
  }
  return false;
}

void ToJson(json::Writer& w, const Meta& v) {
  w.BeginObject();
  Str(w, "requestId", v.RequestId);
  w.EndObject();
}

void ToJson(json::Writer& w, const BaseError& v) {
  w.BeginObject();
  Str(w, "detail", v.Detail);
  w.Key("status");
  w.Int(v.Status);
  Str(w, "title", v.Title);
  Str(w, "type", v.Type);
  w.EndObject();
}

void ToJson(json::Writer& w, const ValidationError& v) {
  w.BeginObject();
  OptString(w, "fix", v.Fix);
  Str(w, "location", v.Location);
  Str(w, "message", v.Message);
  w.EndObject();
}

void ToJson(json::Writer& w, const BadRequestErrorDetails& v) {
  w.BeginObject();
  Str(w, "detail", v.Detail);
  w.Key("errors");
  w.BeginArray();
  for (const auto& e : v.Errors) ToJson(w, e);
  w.EndArray();
  w.Key("status");
  w.Int(v.Status);
  Str(w, "title", v.Title);
  Str(w, "type", v.Type);
  w.EndObject();
}

void ToJson(json::Writer& w, const BadRequestErrorResponse& v) {
  w.BeginObject();
  Member(w, "error", v.Error);
  Member(w, "meta", v.Meta);
  w.EndObject();
}

void ToJson(json::Writer& w, const BaseErrorResponse& v) {
  w.BeginObject();
  Member(w, "error", v.Error);
  Member(w, "meta", v.Meta);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployGitCommit& v) {
  w.BeginObject();
  OptString(w, "authorAvatarUrl", v.AuthorAvatarUrl);
  OptString(w, "authorHandle", v.AuthorHandle);
  OptString(w, "commitMessage", v.CommitMessage);
  OptString(w, "commitSha", v.CommitSha);
  OptInt(w, "timestamp", v.Timestamp);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployCreateDeploymentRequestBody& v) {
  w.BeginObject();
  Str(w, "app", v.App);
  Str(w, "branch", v.Branch);
  Str(w, "dockerImage", v.DockerImage);
  Str(w, "environmentSlug", v.EnvironmentSlug);
  if (v.GitCommit) Member(w, "gitCommit", *v.GitCommit);
  Str(w, "project", v.Project);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployCreateDeploymentResponseData& v) {
  w.BeginObject();
  Str(w, "deploymentId", v.DeploymentId);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployCreateDeploymentResponseBody& v) {
  w.BeginObject();
  Member(w, "data", v.Data);
  Member(w, "meta", v.Meta);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployGetDeploymentRequestBody& v) {
  w.BeginObject();
  Str(w, "deploymentId", v.DeploymentId);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployDeploymentStep& v) {
  w.BeginObject();
  OptInt(w, "createdAt", v.CreatedAt);
  OptString(w, "errorMessage", v.ErrorMessage);
  OptString(w, "message", v.Message);
  OptString(w, "status", v.Status);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployGetDeploymentResponseData& v) {
  w.BeginObject();
  OptString(w, "errorMessage", v.ErrorMessage);
  if (v.Hostnames) {
    w.Key("hostnames");
    w.BeginArray();
    for (const auto& h : *v.Hostnames) w.String(h);
    w.EndArray();
  }
  Str(w, "id", v.Id);
  Str(w, "status", v.Status.value);
  if (v.Steps) {
    w.Key("steps");
    w.BeginArray();
    for (const auto& s : *v.Steps) ToJson(w, s);
    w.EndArray();
  }
  w.EndObject();
}

void ToJson(json::Writer& w, const V1DeployGetDeploymentResponseBody& v) {
  w.BeginObject();
  Member(w, "data", v.Data);
  Member(w, "meta", v.Meta);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1LivenessResponseData& v) {
  w.BeginObject();
  Str(w, "message", v.Message);
  w.EndObject();
}

void ToJson(json::Writer& w, const V1LivenessResponseBody& v) {
  w.BeginObject();
  Member(w, "data", v.Data);
  Member(w, "meta", v.Meta);
  w.EndObject();
}

Error FromJson(const json::Value& v, V1DeployGitCommit& out) {
  if (!v.IsObject()) return NotObject(v, "V1DeployGitCommit");
  static constexpr std::array<std::string_view, 5> kNames = {
      "authorAvatarUrl", "authorHandle", "commitMessage", "commitSha", "timestamp"};
  return ForMembers(v, kNames, [&](size_t i, const json::Value& m) -> Error {
    switch (i) {
      case 0:
        return DecodeOptString(m, "gitCommit.authorAvatarUrl", out.AuthorAvatarUrl);
      case 1:
        return DecodeOptString(m, "gitCommit.authorHandle", out.AuthorHandle);
      case 2:
        return DecodeOptString(m, "gitCommit.commitMessage", out.CommitMessage);
      case 3:
        return DecodeOptString(m, "gitCommit.commitSha", out.CommitSha);
      default:
        return DecodeOptInt64(m, "gitCommit.timestamp", out.Timestamp);
    }
  });
}

Error FromJson(const json::Value& v, V1DeployCreateDeploymentRequestBody& out) {
  if (!v.IsObject()) return NotObject(v, "V1DeployCreateDeploymentRequestBody");
  static constexpr std::array<std::string_view, 6> kNames = {
      "app", "branch", "dockerImage", "environmentSlug", "gitCommit", "project"};
  return ForMembers(v, kNames, [&](size_t i, const json::Value& m) -> Error {
    switch (i) {
      case 0:
        return DecodeString(m, "app", out.App);
      case 1:
        return DecodeString(m, "branch", out.Branch);
      case 2:
        return DecodeString(m, "dockerImage", out.DockerImage);
      case 3:
        return DecodeString(m, "environmentSlug", out.EnvironmentSlug);
      case 4:
        if (m.IsNull()) {
          out.GitCommit.reset();
          return Error();
        }
        if (!m.IsObject()) return Mismatch(m, "gitCommit", "V1DeployGitCommit");
        if (!out.GitCommit) out.GitCommit.emplace();
        return FromJson(m, *out.GitCommit);
      default:
        return DecodeString(m, "project", out.Project);
    }
  });
}

Error FromJson(const json::Value& v, V1DeployGetDeploymentRequestBody& out) {
  if (!v.IsObject()) return NotObject(v, "V1DeployGetDeploymentRequestBody");
  static constexpr std::array<std::string_view, 1> kNames = {"deploymentId"};
  return ForMembers(v, kNames, [&](size_t, const json::Value& m) -> Error {
    return DecodeString(m, "deploymentId", out.DeploymentId);
  });
}

}  // namespace velto::openapi
