#include "svc/api/openapi/types.h"

#include <array>
#include <limits>

#include "pkg/base/strings.h"

namespace velto::openapi {
namespace {

// ---- encoding, driven by each record's field table ----

template <class T>
concept Record = requires(const T& v) {
  T::VisitFields(v, [](std::string_view, const auto&) {});
};

template <Record T>
void WriteRecord(json::Writer& w, const T& v);

void WriteValue(json::Writer& w, const std::string& v) { w.String(v); }
void WriteValue(json::Writer& w, int64_t v) { w.Int(v); }
void WriteValue(json::Writer& w, const V1DeployGetDeploymentResponseDataStatus& v) {
  w.String(v.value);
}
template <Record T>
void WriteValue(json::Writer& w, const T& v) {
  WriteRecord(w, v);
}
template <class T>
void WriteValue(json::Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& e : v) WriteValue(w, e);
  w.EndArray();
}

template <class T>
void WriteMember(json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  WriteValue(w, v);
}
// Absent optional members are left out.
template <class T>
void WriteMember(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  WriteValue(w, *v);
}

template <Record T>
void WriteRecord(json::Writer& w, const T& v) {
  w.BeginObject();
  T::VisitFields(v, [&w](std::string_view key, const auto& field) { WriteMember(w, key, field); });
  w.EndObject();
}

// ---- decoding ----

std::string KindName(const json::Value& v) { return std::string(json::KindName(v.Type())); }

// Where a member sits in the request body: the path of its record ("" at the top,
// "gitCommit") and its own name. Spelled out only when an error names it.
struct Field {
  std::string_view path;
  std::string_view name;
  std::string Text() const {
    return path.empty() ? std::string(name) : std::string(path) + "." + std::string(name);
  }
};

Error Mismatch(const json::Value& v, const Field& field, std::string_view type) {
  return errors::New("json: cannot decode " + KindName(v) + " into field " + field.Text() +
                     " of type " + std::string(type));
}

Error NotObject(const json::Value& v, std::string_view type) {
  return errors::New("json: cannot decode " + KindName(v) + " into value of type " +
                     std::string(type));
}

// JSON null leaves a required field as it is, as the handlers' decoder always did, and
// empties an optional one.
Error ReadValue(const json::Value& v, const Field& field, std::string& out) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return Mismatch(v, field, "string");
  out = v.String();
  return Error();
}

// Only an integer literal within the 64-bit range decodes: 1.0, 1e3 and 2^63 do not.
Error ReadValue(const json::Value& v, const Field& field, int64_t& out) {
  if (v.IsNull()) return Error();
  std::optional<int64_t> n = v.IsNumber() ? v.Int64() : std::nullopt;
  if (!n) return Mismatch(v, field, "int64");
  out = *n;
  return Error();
}

template <Record T>
Error ReadRecord(const json::Value& v, std::string_view path, T& out);

template <Record T>
Error ReadValue(const json::Value& v, const Field& field, T& out) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return Mismatch(v, field, T::kSchema);
  return ReadRecord(v, field.Text(), out);
}

template <class T>
Error ReadValue(const json::Value& v, const Field& field, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return Error();
  }
  if constexpr (Record<T>) {
    if (!v.IsObject()) return Mismatch(v, field, T::kSchema);
  }
  // A member of the wrong type leaves the field absent, as it was.
  const bool had = out.has_value();
  if (!had) out.emplace();
  Error err = ReadValue(v, field, *out);
  if (err && !had && !Record<T>) out.reset();
  return err;
}

// Reads the members of object `v` into `out`. Keys match the field names without regard
// to case; later members win, unknown members are skipped. A key spelt exactly as the field
// is named outranks the other spellings, whatever their order: the validator checks the exact
// spelling, so a differently cased duplicate must not replace the value it passed. A member of
// the wrong type is skipped too and the rest is still read; the first such error is returned.
// Errors name the field by its path from the request body ("gitCommit.timestamp"). Each
// member is held against the record's few fields once: time linear in the members.
template <Record T>
Error ReadRecord(const json::Value& v, std::string_view path, T& out) {
  std::string scratch;
  uint64_t exact = 0;  // bit i: some key spells field i exactly
  for (json::Member m : v.Members()) {
    const std::string_view key = m.key.StringView(scratch);
    size_t i = 0;
    T::VisitFields(out, [&](std::string_view name, const auto&) {
      if (key == name) exact |= uint64_t{1} << i;
      ++i;
    });
  }
  Error first;
  for (json::Member m : v.Members()) {
    const std::string_view key = m.key.StringView(scratch);
    bool matched = false;
    size_t i = 0;
    T::VisitFields(out, [&](std::string_view name, auto& field) {
      const size_t index = i++;
      if (matched || !EqualFold(key, name)) return;
      matched = true;
      if ((exact >> index & 1) != 0 && key != name) return;
      Error err = ReadValue(m.value, Field{path, name}, field);
      if (err && !first) first = err;
    });
  }
  return first;
}

template <Record T>
Error ReadBody(const json::Value& v, std::string_view path, T& out) {
  if (!v.IsObject()) return NotObject(v, T::kSchema);
  return ReadRecord(v, path, out);
}

}  // namespace

bool V1DeployGetDeploymentResponseDataStatus::Valid() const {
  for (std::string_view s : kValues) {
    if (value == s) return true;
  }
  return false;
}

void ToJson(json::Writer& w, const Meta& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const BaseError& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const ValidationError& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const BadRequestErrorDetails& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const BadRequestErrorResponse& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const BaseErrorResponse& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployGitCommit& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployCreateDeploymentRequestBody& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployCreateDeploymentResponseData& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployCreateDeploymentResponseBody& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployGetDeploymentRequestBody& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployDeploymentStep& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployGetDeploymentResponseData& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1DeployGetDeploymentResponseBody& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1LivenessResponseData& v) { WriteRecord(w, v); }
void ToJson(json::Writer& w, const V1LivenessResponseBody& v) { WriteRecord(w, v); }

// The commit is read as a member of the create request, and its errors name it so.
Error FromJson(const json::Value& v, V1DeployGitCommit& out) {
  return ReadBody(v, "gitCommit", out);
}

Error FromJson(const json::Value& v, V1DeployCreateDeploymentRequestBody& out) {
  return ReadBody(v, "", out);
}

Error FromJson(const json::Value& v, V1DeployGetDeploymentRequestBody& out) {
  return ReadBody(v, "", out);
}

}  // namespace velto::openapi
