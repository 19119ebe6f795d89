/*
 * Checks both directions of the records' JSON form. The encoding tests fill a record, call the
 * one-argument ToJson and compare the whole text, so member order, escaping and left-out optionals
 * are all pinned. The decoding tests parse a literal body with json::ParseDocument, pass its root
 * to FromJson and look at both the returned Error and what the record holds afterwards, since a
 * failed decode still fills the members it could read. An Error tests true when it carries a
 * failure, so ASSERT_FALSE on FromJson means success.
 */
#include "svc/api/openapi/types.h"

#include <gtest/gtest.h>

namespace velto::openapi {
namespace {

TEST(Types, BadRequestAnswerHasFixedMemberOrderAndAlwaysWritesErrors) {
  BadRequestErrorResponse res;
  res.Meta.RequestId = "req_1";
  res.Error.Title = "Bad Request";
  res.Error.Status = 400;
  res.Error.Detail = "d<&>";
  res.Error.Type = "https://x/y";
  EXPECT_EQ(ToJson(res),
            R"({"error":{"detail":"d\u003c\u0026\u003e","errors":[],"status":400,)"
            R"("title":"Bad Request","type":"https://x/y"},"meta":{"requestId":"req_1"}})");

  // An engaged optional holding an empty string is still present and gives "fix":"", while nullopt
  // drops the key altogether.
  res.Error.Errors.push_back({.Fix = std::string(), .Location = "security", .Message = "m"});
  res.Error.Errors.push_back({.Fix = std::nullopt, .Location = "/required", .Message = "n"});
  EXPECT_EQ(ToJson(res.Error.Errors[0]), R"({"fix":"","location":"security","message":"m"})");
  EXPECT_EQ(ToJson(res.Error.Errors[1]), R"({"location":"/required","message":"n"})");
}

TEST(Types, BaseErrorAnswers) {
  // ToJson has no overload for this derived type; the call binds to the one for BaseErrorResponse,
  // whose field table writes error and meta.
  InternalServerErrorResponse res;
  res.Meta.RequestId = "req_2";
  res.Error = {.Detail = "x", .Status = 500, .Title = "Internal Server Error", .Type = "t"};
  EXPECT_EQ(ToJson(res),
            R"({"error":{"detail":"x","status":500,"title":"Internal Server Error","type":"t"},)"
            R"("meta":{"requestId":"req_2"}})");
}

TEST(Types, OptionalMembersAreLeftOutWhenAbsent) {
  V1DeployGetDeploymentResponseBody res;
  res.Meta.RequestId = "req_3";
  res.Data.Id = "d_1";
  res.Data.Status.value = std::string(status::kREADY);
  // ErrorMessage, Hostnames and Steps are unset, so their keys vanish. The status record is
  // written as a bare string, not as an object.
  EXPECT_EQ(ToJson(res), R"({"data":{"id":"d_1","status":"READY"},"meta":{"requestId":"req_3"}})");

  res.Data.ErrorMessage = "boom";
  // An engaged but empty vector gives [], unlike an absent one, which is left out. Likewise the
  // second step below has no member set and still takes its place in the array as {}.
  res.Data.Hostnames = std::vector<std::string>{};
  res.Data.Steps = std::vector<V1DeployDeploymentStep>{{.CreatedAt = 5, .Message = "m"}, {}};
  EXPECT_EQ(ToJson(res.Data),
            R"({"errorMessage":"boom","hostnames":[],"id":"d_1","status":"READY",)"
            R"("steps":[{"createdAt":5,"message":"m"},{}]})");

  V1DeployCreateDeploymentRequestBody req{
      .App = "a", .Branch = "b", .DockerImage = "i", .EnvironmentSlug = "e", .Project = "p"};
  EXPECT_EQ(ToJson(req),
            R"({"app":"a","branch":"b","dockerImage":"i","environmentSlug":"e","project":"p"})");
  // The nested commit obeys the same rule: only its two set members are written. The timestamp
  // does not fit in 32 bits and must come out as a plain integer.
  req.GitCommit = V1DeployGitCommit{.CommitSha = "abc", .Timestamp = 1704067200000};
  EXPECT_EQ(ToJson(req),
            R"({"app":"a","branch":"b","dockerImage":"i","environmentSlug":"e",)"
            R"("gitCommit":{"commitSha":"abc","timestamp":1704067200000},"project":"p"})");

  V1LivenessResponseBody live{.Data = {.Message = "OK"}, .Meta = {.RequestId = "r"}};
  EXPECT_EQ(ToJson(live), R"({"data":{"message":"OK"},"meta":{"requestId":"r"}})");
  V1DeployCreateDeploymentResponseBody created{.Data = {.DeploymentId = "d_x"},
                                               .Meta = {.RequestId = "r"}};
  EXPECT_EQ(ToJson(created), R"({"data":{"deploymentId":"d_x"},"meta":{"requestId":"r"}})");
}

TEST(Types, StatusValid) {
  // The names are spelt out instead of looping over kValues, so a value lost or respelt in that
  // table fails here.
  for (std::string_view s :
       {"UNSPECIFIED", "PENDING", "STARTING", "BUILDING", "DEPLOYING", "NETWORK", "FINALIZING",
        "READY", "FAILED", "SKIPPED", "AWAITING_APPROVAL", "STOPPED", "SUPERSEDED", "CANCELLED"}) {
    EXPECT_TRUE(V1DeployGetDeploymentResponseDataStatus{std::string(s)}.Valid()) << s;
  }
  // The comparison is by exact case, and a default-constructed status, whose value is empty, is
  // not valid either.
  EXPECT_FALSE(V1DeployGetDeploymentResponseDataStatus{"ready"}.Valid());
  EXPECT_FALSE(V1DeployGetDeploymentResponseDataStatus{""}.Valid());
}

TEST(Types, FromJsonMatchesKeysWithoutCaseAndIgnoresUnknownMembers) {
  // PROJECT and dockerimage differ from the field names only in case and must still bind; force
  // matches no field and is skipped without an error.
  auto parsed = json::ParseDocument(
      R"({"PROJECT":"p","app":"a","branch":"b","dockerimage":"i","environmentSlug":"e",)"
      R"("force":true,"gitCommit":{"commitSha":"abc","timestamp":12}})");
  ASSERT_TRUE(parsed.ok());
  V1DeployCreateDeploymentRequestBody req;
  ASSERT_FALSE(FromJson(parsed->Root(), req));
  EXPECT_EQ(req.Project, "p");
  EXPECT_EQ(req.DockerImage, "i");
  ASSERT_TRUE(req.GitCommit.has_value());
  EXPECT_EQ(req.GitCommit->CommitSha, "abc");
  EXPECT_EQ(req.GitCommit->Timestamp, 12);
  EXPECT_FALSE(req.GitCommit->AuthorHandle.has_value());
}

TEST(Types, FromJsonFailsOnWrongTypesAndLeavesTheRecordPartlyFilled) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Each case reaches a different check: a wrong scalar, a body that is no object, a wrong scalar
  // inside the commit, whose error carries the path gitCommit.timestamp, and a non-object where a
  // record is expected.
  for (const Case& c : {
           Case{R"({"project":1,"app":"a"})",
                "json: cannot decode number into field project of type string"},
           Case{R"([1])",
                "json: cannot decode array into value of type V1DeployCreateDeploymentRequestBody"},
           Case{R"({"app":"a","gitCommit":{"timestamp":1.5}})",
                "json: cannot decode number into field gitCommit.timestamp of type int64"},
           Case{R"({"app":"a","gitCommit":"x"})",
                "json: cannot decode string into field gitCommit of type V1DeployGitCommit"},
       }) {
    auto parsed = json::ParseDocument(c.body);
    ASSERT_TRUE(parsed.ok()) << c.body;
    V1DeployCreateDeploymentRequestBody req;
    Error err = FromJson(parsed->Root(), req);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Text(), c.error);
    // A member of the wrong type does not stop the reading: in the first case app comes after the
    // bad project and is still stored. The array body is refused before any member is read, so
    // there is no App to check.
    if (parsed->Root().IsObject()) {
      EXPECT_EQ(req.App, "a");
    }
  }

  auto get = json::ParseDocument(R"({"deploymentId":null,"other":1})");
  // Null leaves a required string as it was, so the preset value survives and no error is
  // returned.
  V1DeployGetDeploymentRequestBody g{.DeploymentId = "keep"};
  EXPECT_FALSE(FromJson(get->Root(), g));
  EXPECT_EQ(g.DeploymentId, "keep");
}

// The cases step over the edge of the int64 range: 9223372036854775807 decodes, one more does not.
// 1e300, 300 nines and 1.0 fail with the same message, as only an integer literal within range is
// accepted.
TEST(Types, FromJsonNumbersAndRepeatedKeys) {
  struct Case {
    std::string body;
    std::optional<int64_t> timestamp;
    std::string error;
  } cases[] = {
      {R"({"gitCommit":{"timestamp":9223372036854775807}})", INT64_MAX, ""},
      {R"({"gitCommit":{"timestamp":-9223372036854775808}})", INT64_MIN, ""},
      {R"({"gitCommit":{"timestamp":9223372036854775808}})", std::nullopt,
       "json: cannot decode number into field gitCommit.timestamp of type int64"},
      {R"({"gitCommit":{"timestamp":1e300}})", std::nullopt,
       "json: cannot decode number into field gitCommit.timestamp of type int64"},
      {R"({"gitCommit":{"timestamp":)" + std::string(300, '9') + "}}", std::nullopt,
       "json: cannot decode number into field gitCommit.timestamp of type int64"},
      {R"({"gitCommit":{"timestamp":1.0}})", std::nullopt,
       "json: cannot decode number into field gitCommit.timestamp of type int64"},
      // Repeated keys: the last wins.
      {R"({"gitCommit":{"timestamp":1,"timestamp":2}})", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = json::ParseDocument(c.body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    V1DeployCreateDeploymentRequestBody req;
    Error err = FromJson(parsed->Root(), req);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    // The commit stays present even when its timestamp fails: an optional record keeps what was
    // read into it, while an optional scalar is reset to absent.
    ASSERT_TRUE(req.GitCommit.has_value());
    EXPECT_EQ(req.GitCommit->Timestamp, c.timestamp);
  }

  // A key spelt exactly as the field outranks other spellings, before or after it: the
  // validator has checked the exact spelling's value.
  for (const char* body : {R"({"deploymentId":"d_ok","DEPLOYMENTID":"../x"})",
                           R"({"deploymentid":"../x","deploymentId":"d_ok","DeploymentId":"y"})"}) {
    SCOPED_TRACE(body);
    auto parsed = json::ParseDocument(body);
    ASSERT_TRUE(parsed.ok());
    // A first pass over the keys notes that deploymentId occurs in its exact spelling; the second
    // pass then skips DEPLOYMENTID and the other variants, so d_ok stays whichever comes first.
    V1DeployGetDeploymentRequestBody g;
    EXPECT_FALSE(FromJson(parsed->Root(), g));
    EXPECT_EQ(g.DeploymentId, "d_ok");
  }
  // Without the exact spelling, the last other spelling wins.
  auto parsed = json::ParseDocument(R"({"DEPLOYMENTID":"a","deploymentID":"b"})");
  // No key is exact here, so both match by case folding and each is stored in turn: a, then b.
  V1DeployGetDeploymentRequestBody g;
  EXPECT_FALSE(FromJson(parsed->Root(), g));
  EXPECT_EQ(g.DeploymentId, "b");
}

}  // namespace
}  // namespace velto::openapi
