// Every request and answer record against the schema of the same name in the embedded
// document: the same members, JSON types and required members, and a record for every
// schema. A disagreement names the record, the member and what differs.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "svc/api/openapi/document.h"
#include "svc/api/openapi/types.h"

namespace velto::openapi {
namespace {

// A member that holds another record must be a `$ref` made of this prefix and that record's
// kSchema, as in `#/components/schemas/BaseError`.
constexpr std::string_view kRefPrefix = "#/components/schemas/";

// The number of members of an aggregate, counted by initialising it with ever more values
// that convert to anything: a member missing from a record's field table shows up here.
struct AnyValue {
  // Defined, though only the initialisation test names it: a function of internal linkage
  // that is declared only draws a warning from clang.
  template <class T>
  operator T() const {  // NOLINT: converts to anything, on purpose
    return T{};
  }
};
// Recurses with one more AnyValue in A until the braces hold more values than T has members. For
// PartialMeta one and two values compile and three do not, so the call with two in A returns 2. A
// nested aggregate counts as one, since AnyValue converts to it whole.
template <class T, class... A>
constexpr size_t CountMembers() {
  if constexpr (requires { T{A{}..., AnyValue{}}; }) {
    return CountMembers<T, A..., AnyValue>();
  } else {
    return sizeof...(A);
  }
}

// `value` tells whether T is an optional. Value, the type inside, exists only in the
// specialisation, so code has to test `value` with `if constexpr` before it names Value.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Value = T;
};
// Having a kSchema is what makes a type a record here; it selects the `$ref` branch in CompareType
// and is required of the types given to Disagreements.
template <class T>
concept Record = requires {
  T::kSchema;
};

// A missing node or a non-scalar gives "", so a mismatch becomes a reported line where `as` would
// throw.
std::string Text(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : ""; }

// Problems of one member's schema `p` against the C++ type T (optional already removed).
template <class T>
void CompareType(const YAML::Node& p, const std::string& where, std::vector<std::string>& out) {
  // Only the reference is compared, not the members behind it: the nested record is compared by
  // its own entry in All.
  if constexpr (Record<T>) {
    const std::string want = std::string(kRefPrefix) + std::string(T::kSchema);
    if (Text(p["$ref"]) != want) {
      out.push_back(where + ": record " + std::string(T::kSchema) + ", document " +
                    (p["$ref"] ? Text(p["$ref"]) : "type " + Text(p["type"])));
    }
  } else if constexpr (IsVector<T>::value) {
    if (Text(p["type"]) != "array") {
      out.push_back(where + ": record array, document " + Text(p["type"]));
      // Without an array there are no items worth comparing, so one line is enough.
      return;
    }
    // Recurses into the element type with "[]" added to the path, so a wrong item type in
    // `hostnames` is reported under `hostnames[]`.
    CompareType<typename IsVector<T>::Value>(p["items"], where + "[]", out);
  } else if constexpr (std::is_same_v<T, V1DeployGetDeploymentResponseDataStatus>) {
    // The vectors are compared element by element, so the order of the enum values matters as well
    // as the set of them.
    std::vector<std::string> want(T::kValues.begin(), T::kValues.end());
    std::vector<std::string> got;
    for (const auto& v : p["enum"]) got.push_back(v.as<std::string>());
    if (Text(p["type"]) != "string" || got != want) {
      out.push_back(where + ": record the status values, document another enum");
    }
  } else {
    // A member of a new type stops the build here until it gets a branch of its own, rather than
    // passing unchecked.
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, int64_t>,
                  "a member type the comparison does not know yet");
    const char* want = std::is_same_v<T, std::string> ? "string" : "integer";
    // A matching type is not enough: a plain std::string member against a string schema with an
    // enum gives "record string, document string enum".
    if (Text(p["type"]) != want || p["$ref"] || p["enum"]) {
      out.push_back(where + ": record " + want + ", document " +
                    (p["$ref"] ? Text(p["$ref"]) : Text(p["type"])) + (p["enum"] ? " enum" : ""));
    }
  }
}

// Every disagreement between record T and its schema in `schemas`.
template <Record T>
std::vector<std::string> Disagreements(const YAML::Node& schemas) {
  const std::string name(T::kSchema);
  const YAML::Node s = schemas[name];
  if (!s) return {name + ": no such schema"};
  std::vector<std::string> out;
  if (Text(s["type"]) != "object") out.push_back(name + ": document type " + Text(s["type"]));
  std::set<std::string> required;
  // A schema without a required list leaves the set empty, and then each member of the record has
  // to be optional.
  for (const auto& r : s["required"]) required.insert(r.as<std::string>());

  std::set<std::string> fields;
  size_t count = 0;
  // The values are irrelevant; VisitFields needs an object to hand out the fields, and the lambda
  // uses just their names and types.
  const T value{};
  T::VisitFields(value, [&](std::string_view member, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    const std::string where = name + "." + std::string(member);
    // Counted and recorded before the lookup, so a member absent from the document is not reported
    // again as a wrong member count.
    ++count;
    fields.insert(std::string(member));
    const YAML::Node p = s["properties"][std::string(member)];
    if (!p) {
      out.push_back(where + ": not in the document");
      // Leaves the lambda for this member alone; the visit goes on with the next one.
      return;
    }
    const bool isRequired = required.count(std::string(member)) > 0;
    // The two flags must be opposites, so equality is the error. An optional commitSha that the
    // document requires gives true == true; a plain member it does not require gives false ==
    // false.
    if (IsOptional<F>::value == isRequired) {
      out.push_back(where + (isRequired ? ": required in the document, optional in the record"
                                        : ": optional in the document, required in the record"));
    }
    if constexpr (IsOptional<F>::value) {
      CompareType<typename IsOptional<F>::Value>(p, where, out);
    } else {
      CompareType<F>(p, where, out);
    }
  });
  // The other direction: properties the document declares and the field table does not list.
  for (const auto& p : s["properties"]) {
    const std::string member = p.first.as<std::string>();
    if (!fields.count(member)) out.push_back(name + "." + member + ": not in the record");
  }
  // Catches a required name that neither side declares. One found under properties alone was
  // already reported by the loop above.
  for (const std::string& r : required) {
    if (!fields.count(r) && !s["properties"][r])
      out.push_back(name + "." + r + ": required, undeclared");
  }
  // Records that add nothing to their base share its table and its members.
  if constexpr (!std::is_base_of_v<BaseErrorResponse, T>) {
    // Types derived from BaseErrorResponse are left out because aggregate initialisation counts a
    // base class as one element, not as the members inside it.
    if (CountMembers<T>() != count) {
      out.push_back(name + ": " + std::to_string(CountMembers<T>()) +
                    " members, field table lists " + std::to_string(count));
    }
  }
  return out;
}

// A compile-time list of records. The fold runs the comparison for each in list order, so the
// combined lines come out in a fixed order that the drift cases rely on.
template <Record... T>
struct Records {
  static std::vector<std::string> Names() { return {std::string(T::kSchema)...}; }
  static std::vector<std::string> Disagreements(const YAML::Node& schemas) {
    std::vector<std::string> out;
    (
        [&] {
          // The qualifier is needed: inside this struct the plain name finds the static member,
          // which hides the free template.
          auto d = openapi::Disagreements<T>(schemas);
          out.insert(out.end(), d.begin(), d.end());
        }(),
        ...);
    return out;
  }
};

using All =
    Records<Meta, BaseError, ValidationError, BadRequestErrorDetails, BadRequestErrorResponse,
            UnauthorizedErrorResponse, ForbiddenErrorResponse, NotFoundErrorResponse,
            TooManyRequestsErrorResponse, InternalServerErrorResponse, V1DeployGitCommit,
            V1DeployCreateDeploymentRequestBody, V1DeployCreateDeploymentResponseData,
            V1DeployCreateDeploymentResponseBody, V1DeployGetDeploymentRequestBody,
            V1DeployDeploymentStep, V1DeployGetDeploymentResponseData,
            V1DeployGetDeploymentResponseBody, V1LivenessResponseData, V1LivenessResponseBody>;

// Parses the document anew on each call. Copies of a YAML::Node share their data, so a fresh parse
// is what keeps one caller's edits from reaching another.
YAML::Node Schemas() { return YAML::Load(std::string(Document()))["components"]["schemas"]; }

TEST(RecordsMatchTheDocument, EveryRecordAgreesWithItsSchema) {
  const YAML::Node schemas = Schemas();
  ASSERT_TRUE(schemas && schemas.IsMap());
  // ADD_FAILURE does not end the test, so one run lists all the disagreements.
  for (const std::string& d : All::Disagreements(schemas)) ADD_FAILURE() << d;
}

// Covers what the comparison cannot see, a schema that no entry of All names. The reverse, a
// record without a schema, is reported as "no such schema".
TEST(RecordsMatchTheDocument, EverySchemaHasARecord) {
  const std::vector<std::string> names = All::Names();
  for (const auto& s : Schemas()) {
    const std::string schema = s.first.as<std::string>();
    EXPECT_NE(std::find(names.begin(), names.end(), schema), names.end())
        << schema << " has no record";
  }
}

// The comparison itself, against copies of the document changed the ways a record drifts.
TEST(RecordsMatchTheDocument, ReportsEachKindOfDrift) {
  struct Case {
    const char* name;
    void (*change)(YAML::Node&);
    // The complete expected output in order, so an edit that causes an extra line fails its case
    // too.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"renamed member",
       [](YAML::Node& s) {
         // The new key takes over the node before the old key is removed. The record still visits
         // requestId, which gives the first line, and the properties loop then meets requestID,
         // which gives the second.
         s["Meta"]["properties"]["requestID"] = s["Meta"]["properties"]["requestId"];
         s["Meta"]["properties"].remove("requestId");
         s["Meta"]["required"][0] = "requestID";
       },
       {"Meta.requestId: not in the document", "Meta.requestID: not in the record"}},
      {"new member",
       [](YAML::Node& s) {
         // Indexing a non-const node creates the missing `uptime` entry.
         s["V1LivenessResponseData"]["properties"]["uptime"]["type"] = "integer";
       },
       {"V1LivenessResponseData.uptime: not in the record"}},
      {"other type",
       [](YAML::Node& s) { s["BaseError"]["properties"]["status"]["type"] = "string"; },
       {"BaseError.status: record integer, document string"}},
      {"now required",
       [](YAML::Node& s) { s["V1DeployGitCommit"]["required"].push_back("commitSha"); },
       {"V1DeployGitCommit.commitSha: required in the document, optional in the record"}},
      {"no longer required",
       [](YAML::Node& s) { s["ValidationError"]["required"] = YAML::Load("[location]"); },
       {"ValidationError.message: optional in the document, required in the record"}},
      {"other reference",
       [](YAML::Node& s) {
         s["NotFoundErrorResponse"]["properties"]["error"]["$ref"] =
             "#/components/schemas/BadRequestErrorDetails";
       },
       {"NotFoundErrorResponse.error: record BaseError, document "
        "#/components/schemas/BadRequestErrorDetails"}},
      {"other items",
       [](YAML::Node& s) {
         // The member is still an array, so the comparison passes that step and reports the
         // element alone.
         s["V1DeployGetDeploymentResponseData"]["properties"]["hostnames"]["items"]["type"] =
             "integer";
       },
       {"V1DeployGetDeploymentResponseData.hostnames[]: record string, document integer"}},
      {"new status",
       [](YAML::Node& s) {
         s["V1DeployGetDeploymentResponseData"]["properties"]["status"]["enum"].push_back("PAUSED");
       },
       {"V1DeployGetDeploymentResponseData.status: record the status values, document another "
        "enum"}},
      {"schema gone",
       [](YAML::Node& s) { s.remove("V1DeployGetDeploymentRequestBody"); },
       {"V1DeployGetDeploymentRequestBody: no such schema"}},
  };
  for (const Case& c : cases) {
    // Each case edits its own parse, so the changes do not add up from case to case.
    YAML::Node schemas = Schemas();
    c.change(schemas);
    const std::vector<std::string> got = All::Disagreements(schemas);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A record with a member its field table forgot: neither written nor read.
struct PartialMeta {
  // Borrows the real Meta schema, so the one listed field agrees with the document and the count
  // is the sole difference.
  static constexpr std::string_view kSchema = "Meta";
  std::string RequestId;
  std::string TraceId;
  template <class Self, class Fn>
  static void VisitFields(Self& self, Fn&& fn) {
    // TraceId is deliberately not passed on: CountMembers finds 2 members while the visit counts
    // 1.
    fn("requestId", self.RequestId);
  }
};

TEST(RecordsMatchTheDocument, MemberCountCatchesAFieldMissingFromTheTable) {
  EXPECT_EQ(Disagreements<PartialMeta>(Schemas()),
            std::vector<std::string>{"Meta: 2 members, field table lists 1"});
}

}  // namespace
}  // namespace velto::openapi
