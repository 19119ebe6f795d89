// The request validator over the API's own document, and the 400 answers it leads to.
#include <gtest/gtest.h>

#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/json/document.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"
#include "pkg/zen/validation/document.h"
#include "pkg/zen/validation/validator.h"
#include "pkg/zen/validation/yaml.h"
#include "svc/api/internal/middleware/answers.h"
#include "svc/api/openapi/document.h"

namespace velto::validation {
namespace {

// The expected answers further down spell these paths out inside their texts, so a change here has
// to be repeated in the tables. Both operations are declared for POST; the table uses GET on kGet
// to get the answer for an undeclared method.
constexpr std::string_view kCreate = "/v1/deploy.createDeployment";
constexpr std::string_view kGet = "/v1/deploy.getDeployment";
// Has every member that the schema requires and no gitCommit, so a 400 for a request carrying it
// comes from the path, the method or a header and not from the body.
constexpr std::string_view kValidCreate =
    R"({"project":"my-project","app":"default","branch":"main","environmentSlug":"production",)"
    R"("dockerImage":"registry.example.com/acme/api:v1.0.0"})";
// Shared by the rows for an undeclared path and for an undeclared method, since the advice is the
// same in both. The rows wrap it in std::string because Entry::fix owns its text.
constexpr std::string_view kPathFix =
    "Check the path is correct, and check that the correct HTTP method has been used (e.g. GET, "
    "POST, PUT, DELETE)";

// Builds the validator on the first call and hands out the same one afterwards. C++ initialises a
// function's static once even when several threads arrive together, and the object lasts until the
// program ends, so references to it stay valid in the tests and their threads.
const Validator& TheValidator() {
  static const std::unique_ptr<Validator> v = [] {
    auto r = New(openapi::Document());
    if (!r.ok()) ADD_FAILURE() << r.error().Text();
    return std::move(*r);
  }();
  return *v;
}

// Takes the document through its stages separately: YAML to JSON, then the structural check, then
// the full construction of a validator. A broken document thus fails at the stage that rejects it,
// before the request tests depend on it.
TEST(Document, TheEmbeddedDocumentIsWellFormed) {
  auto doc = YamlToJson(openapi::Document());
  ASSERT_TRUE(doc.ok());
  // Comparing with an empty list, instead of asking whether the list is empty, makes a failure
  // print each complaint that the check returned.
  EXPECT_EQ(CheckDocument(*doc), std::vector<std::string>{});
  auto v = New(openapi::Document());
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : fault::InternalMessage(v.error()));
}

// Headers that get a request past the content type and security checks. The key needs no meaning:
// the table has a row where "Basic abc" passes too, so the validator asks for a non-empty
// Authorization header and leaves the key itself unchecked.
std::vector<HeaderField> JsonWithKey() {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer velto_abc"}};
}

// One expected element of the answer's error list. Location is a path through the schema, not
// through the body: a wrong timestamp is reported under
// /properties/gitCommit/$ref/properties/timestamp/type, with the schema's own steps in it.
struct Entry {
  std::string location;
  std::string message;
  // Absent is different from empty: std::nullopt compares equal only to an answer without a fix,
  // which is what the schema failures in the table have.
  std::optional<std::string> fix;
};

// One request and its expected outcome. When ok is true, detail and errors are not compared, so
// the conforming rows leave them empty.
struct Case {
  std::string name;
  Request request;
  bool ok;
  std::string detail;
  // Compared index by index, so the order is part of the expectation.
  std::vector<Entry> errors;
};

// The rows also fix which failure wins when a request has several. A body that breaks the schema,
// or an undeclared content type, hides a missing Authorization header: the answer then lists the
// first alone. Adding a check to the validator must keep that order or these rows change.
std::vector<Case> Cases() {
  const std::string decodeError = "unexpected end of JSON input";
  // Two rows are worth tracing. "d_" has length 2 and so meets minLength 1, but the pattern wants
  // at least one character after the underscore. The create body with four faults lists the
  // missing dockerImage first, then app, gitCommit and project, although the body itself writes
  // project before app: the list does not follow the body's order.
  return {
      {"conforming create", {"POST", kCreate, JsonWithKey(), kValidCreate}, true, "", {}},
      {"conforming get",
       {"POST", kGet, JsonWithKey(), R"({"deploymentId":"d_abc123xyz"})"},
       true,
       "",
       {}},
      {"liveness needs no key", {"GET", "/v1/liveness", {}, ""}, true, "", {}},
      {"query string is not part of the path",
       {"GET", "/v1/liveness?verbose=1", {}, ""},
       true,
       "",
       {}},
      {"any Authorization value passes",
       {"POST",
        kGet,
        {{"content-type", "application/json"}, {"authorization", "Basic abc"}},
        R"({"deploymentId":"d_1"})"},
       true,
       "",
       {}},
      {"content type parameters are ignored",
       {"POST",
        kGet,
        {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Authorization", "Bearer x"}},
        R"({"deploymentId":"d_1"})"},
       true,
       "",
       {}},
      {"additional members are allowed",
       {"POST", kCreate, JsonWithKey(),
        R"({"project":"p","app":"a","branch":"b","environmentSlug":"e","dockerImage":"i",)"
        R"("force":true,"gitCommit":{"commitSha":"abc","timestamp":1704067200000}})"},
       true,
       "",
       {}},
      {"undeclared path",
       {"POST", "/v1/keys.createKey", JsonWithKey(), "{}"},
       false,
       "POST Path '/v1/keys.createKey' not found",
       {{"path",
         "The POST request contains a path of '/v1/keys.createKey' however that path, or the POST "
         "method for that path does not exist in the specification",
         std::string(kPathFix)}}},
      {"declared path, undeclared method",
       {"HEAD", "/v1/liveness", {}, ""},
       false,
       "HEAD Path '/v1/liveness' not found",
       {{"path", "The HEAD method for that path does not exist in the specification",
         std::string(kPathFix)}}},
      {"get-deployment under GET",
       {"GET", kGet, JsonWithKey(), ""},
       false,
       "GET Path '/v1/deploy.getDeployment' not found",
       {{"path", "The GET method for that path does not exist in the specification",
         std::string(kPathFix)}}},
      {"missing Authorization with a valid body",
       {"POST", kCreate, {{"Content-Type", "application/json"}}, kValidCreate},
       false,
       "Authorization header for 'bearer' scheme",
       {{"security", "Authorization header was not found",
         "Add an 'Authorization' header to this request"}}},
      {"empty Authorization counts as missing",
       {"POST",
        kGet,
        {{"Content-Type", "application/json"}, {"Authorization", ""}},
        R"({"deploymentId":"d_1"})"},
       false,
       "Authorization header for 'bearer' scheme",
       {{"security", "Authorization header was not found",
         "Add an 'Authorization' header to this request"}}},
      {"missing Authorization and an invalid body: the body sorts first",
       {"POST", kGet, {{"Content-Type", "application/json"}}, R"({"deploymentId":"dep_1"})"},
       false,
       "POST request body for '/v1/deploy.getDeployment' failed to validate schema",
       {{"/properties/deploymentId/pattern", "'dep_1' does not match pattern '^d_[a-zA-Z0-9]+$'",
         std::nullopt}}},
      {"missing Content-Type",
       {"POST", kCreate, {{"Authorization", "Bearer k"}}, kValidCreate},
       false,
       "POST operation request content type '' does not exist",
       {{"requestBody",
         "The content type '' of the POST request submitted has not been defined, it's an unknown "
         "type",
         "The content type is invalid, Use one of the 1 supported types for this operation: "
         "application/json"}}},
      {"undeclared Content-Type, and no key: the content type sorts first",
       {"POST", kGet, {{"Content-Type", "text/plain"}}, R"({"deploymentId":"d_1"})"},
       false,
       "POST operation request content type 'text/plain' does not exist",
       {{"requestBody",
         "The content type 'text/plain' of the POST request submitted has not been defined, it's "
         "an unknown type",
         "The content type is invalid, Use one of the 1 supported types for this operation: "
         "application/json"}}},
      {"empty JSON body",
       {"POST", kCreate, JsonWithKey(), ""},
       false,
       "POST request body is empty for '/v1/deploy.createDeployment'",
       {{"", "request body is empty, but there is a schema defined", std::nullopt}}},
      {"body that does not parse",
       {"POST", kGet, JsonWithKey(), "{\"deploymentId\":"},
       false,
       "POST request body for '/v1/deploy.getDeployment' failed to validate schema",
       {{"unavailable", decodeError, std::nullopt}}},
      {"deploymentId d_ passes minLength but breaks the pattern",
       {"POST", kGet, JsonWithKey(), R"({"deploymentId":"d_"})"},
       false,
       "POST request body for '/v1/deploy.getDeployment' failed to validate schema",
       {{"/properties/deploymentId/pattern", "'d_' does not match pattern '^d_[a-zA-Z0-9]+$'",
         std::nullopt}}},
      {"empty deploymentId breaks minLength and pattern",
       {"POST", kGet, JsonWithKey(), R"({"deploymentId":""})"},
       false,
       "POST request body for '/v1/deploy.getDeployment' failed to validate schema",
       {{"/properties/deploymentId/minLength", "length must be >= 1, but got 0", std::nullopt},
        {"/properties/deploymentId/pattern", "'' does not match pattern '^d_[a-zA-Z0-9]+$'",
         std::nullopt}}},
      {"body that is not an object",
       {"POST", kGet, JsonWithKey(), "[]"},
       false,
       "POST request body for '/v1/deploy.getDeployment' failed to validate schema",
       {{"/type", "expected object, but got array", std::nullopt}}},
      {"create body with missing, empty and mistyped members",
       {"POST", kCreate, JsonWithKey(),
        R"({"project":"","app":7,"branch":"main","environmentSlug":"production",)"
        R"("gitCommit":{"timestamp":"yesterday"}})"},
       false,
       "POST request body for '/v1/deploy.createDeployment' failed to validate schema",
       {{"/required", "missing property 'dockerImage'", std::nullopt},
        {"/properties/app/type", "expected string, but got integer", std::nullopt},
        {"/properties/gitCommit/$ref/properties/timestamp/type", "expected integer, but got string",
         std::nullopt},
        {"/properties/project/minLength", "length must be >= 1, but got 0", std::nullopt}}},
  };
}

TEST(Validator, TableOfRequests) {
  const Validator& v = TheValidator();
  for (const Case& c : Cases()) {
    // Puts the row's name in each failure message below, since the checks share the same source
    // lines for all rows.
    SCOPED_TRACE(c.name);
    auto [ok, answer] = v.Validate(Context::Background(), c.request);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      // A request that passes must leave the answer as a default-constructed one. Comparing the
      // JSON of both covers each field that gets serialised, without naming them here.
      EXPECT_EQ(openapi::ToJson(api::middleware::BadRequestAnswer(answer)),
                openapi::ToJson(openapi::BadRequestErrorResponse{}));
      continue;
    }
    EXPECT_EQ(answer.Error.Detail, c.detail);
    EXPECT_EQ(answer.Error.Status, 400);
    EXPECT_EQ(answer.Error.Title, "Bad Request");
    EXPECT_EQ(answer.Error.Type, codes::App.Validation.InvalidInput.DocsURL());
    // The loop below indexes the answer's list by the expected size, so a different length has to
    // stop the test first. An ASSERT returns from the whole test: the rows after the failing one
    // do not run.
    ASSERT_EQ(answer.Error.Errors.size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(answer.Error.Errors[i].Location, c.errors[i].location) << i;
      EXPECT_EQ(answer.Error.Errors[i].Message, c.errors[i].message) << i;
      EXPECT_EQ(answer.Error.Errors[i].Fix, c.errors[i].fix) << i;
    }
  }
}

// Bodies built to hurt: each is answered 400 with the row of the validation table it
// belongs to, the decoder's own words for those that do not parse.
TEST(Validator, HostileBodies) {
  // A 1 and 399 zeros, that is 10^399. A double ends near 1.8e308, so the decoder refuses the
  // number, while 1e300 in a later row still fits and fails on its type instead.
  const std::string digits400 = "1" + std::string(399, '0');
  // Left without its closing brace, so that the loop can append members such as ,"m0":1 before the
  // brace is added. The result is a valid object with 100,001 members, which the schema accepts
  // because additional members are allowed.
  std::string manyMembers = R"({"deploymentId":"d_1")";
  for (int i = 0; i < 100'000; ++i) manyMembers += ",\"m" + std::to_string(i) + "\":" + "1";
  manyMembers += "}";
  // The same detail serves for bodies that do not parse and for bodies that break the schema; the
  // location tells them apart, "unavailable" for the first and a schema path for the second.
  const std::string unparsable =
      "POST request body for '/v1/deploy.getDeployment' failed to validate schema";
  // An empty location marks a row that must pass. A body of zero length cannot be a row here,
  // because its answer really has an empty location and the loop would take the row as conforming;
  // that case is in the table above.
  struct HostileCase {
    std::string name;
    // In the truncated rows the decoder treats the end of the text as if a space followed, which
    // is why a body ending in tru is answered with a complaint about ' ' that the body does not
    // contain. The row at the nesting limit counts the outer object as one level, hence
    // kMaxNestingDepth - 1 arrays inside it.
    std::string body;
    std::string location;  // empty: the body conforms
    // Compared whole, including the 400 digits of the long number. Invalid UTF-8 is not refused:
    // the byte ff shows up in the message as ef bf bd, the encoding of U+FFFD, and then fails the
    // pattern like other characters outside it.
    std::string message;
  } cases[] = {
      {"1e999 in the schema'd field", R"({"deploymentId":1e999})", "unavailable",
       "json: cannot decode number 1e999 into value of type float64"},
      {"-1e999 elsewhere", R"({"deploymentId":"d_1","x":[-1e999]})", "unavailable",
       "json: cannot decode number -1e999 into value of type float64"},
      {"400-digit integer", R"({"deploymentId":)" + digits400 + "}", "unavailable",
       "json: cannot decode number " + digits400 + " into value of type float64"},
      {"a number a double holds breaks the type", R"({"deploymentId":1e300})",
       "/properties/deploymentId/type", "expected string, but got number"},
      {"deep nesting",
       R"({"deploymentId":"d_1","x":)" + std::string(100'000, '[') + std::string(100'000, ']') +
           "}",
       "unavailable", "invalid character '[' exceeded max depth"},
      {"nesting at the limit",
       R"({"deploymentId":"d_1","x":)" + std::string(json::kMaxNestingDepth - 1, '[') +
           std::string(json::kMaxNestingDepth - 1, ']') + "}",
       "", ""},
      {"100,000 members", manyMembers, "", ""},
      {"bad UTF-8 in the schema'd field", "{\"deploymentId\":\"d_1\xff\"}",
       "/properties/deploymentId/pattern",
       "'d_1\xef\xbf\xbd' does not match pattern '^d_[a-zA-Z0-9]+$'"},
      {"bad UTF-8 elsewhere", "{\"deploymentId\":\"d_1\",\"x\":\"\xc0\xaf\"}", "", ""},
      {"repeated key, the last breaks the pattern", R"({"deploymentId":"d_1","deploymentId":"x"})",
       "/properties/deploymentId/pattern", "'x' does not match pattern '^d_[a-zA-Z0-9]+$'"},
      {"repeated key, the last conforms", R"({"deploymentId":"x","deploymentId":"d_1"})", "", ""},
      {"truncated", R"({"deploymentId":"d_1)", "unavailable", "unexpected end of JSON input"},
      {"truncated in a literal", R"({"deploymentId":tru)", "unavailable",
       "invalid character ' ' in literal true (expecting 'e')"},
      {"truncated in an escape", R"({"deploymentId":"\u12)", "unavailable",
       R"(invalid character ' ' in \u hexadecimal character escape)"},
      {"truncated in an exponent", R"({"deploymentId":"d_1","x":1e-)", "unavailable",
       "invalid character ' ' in exponent of numeric literal"},
      {"trailing garbage", R"({"deploymentId":"d_1"}x)", "unavailable",
       "invalid character 'x' after top-level value"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, answer] =
        TheValidator().Validate(Context::Background(), {"POST", kGet, JsonWithKey(), c.body});
    if (c.location.empty()) {
      EXPECT_TRUE(ok) << openapi::ToJson(api::middleware::BadRequestAnswer(answer));
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(answer.Error.Detail, unparsable);
    // Guards the [0] below, and states that a hostile body leads to one entry and not to a list
    // that grows with the body.
    ASSERT_EQ(answer.Error.Errors.size(), 1u);
    EXPECT_EQ(answer.Error.Errors[0].Location, c.location);
    EXPECT_EQ(answer.Error.Errors[0].Message, c.message);
    EXPECT_FALSE(answer.Error.Errors[0].Fix.has_value());
  }
}

// The parse the validator makes is left where the caller asks, for its binder; one already
// there is validated instead of the body text.
TEST(Validator, KeepsItsParseWhereAsked) {
  // Has three states: empty when nothing was parsed, a Result with an error when the parse failed,
  // and a Result with the document. The test goes through each of them.
  std::optional<Result<json::Document>> slot;
  // The request keeps the address of slot, so the steps below can refill or reset slot and change
  // the body, then pass the same request again.
  Request request{"POST", kGet, JsonWithKey(), R"({"deploymentId":"d_1"})", &slot};
  EXPECT_TRUE(TheValidator().Validate(Context::Background(), request).first);
  ASSERT_TRUE(slot.has_value() && slot->ok());
  EXPECT_EQ((*slot)->Root().Find("deploymentId")->String(), "d_1");

  // Needed before the new body counts: a slot that is still filled would be validated in place of
  // the text "{".
  slot.reset();
  request.body = "{";
  auto [ok, answer] = TheValidator().Validate(Context::Background(), request);
  ASSERT_FALSE(ok);
  // A failed parse is kept as well, with the same text that the answer carries, so the caller can
  // tell it from a body that was not parsed.
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(answer.Error.Errors[0].Location, "unavailable");
  EXPECT_EQ(answer.Error.Errors[0].Message, "unexpected end of JSON input");

  // The kept document breaks the pattern while the new body conforms. The 400 below can therefore
  // come only from the document in the slot.
  static constexpr std::string_view kKept = R"({"deploymentId":"x"})";
  slot.emplace(json::ParseDocument(kKept));
  request.body = R"({"deploymentId":"d_1"})";
  auto [keptOk, keptAnswer] = TheValidator().Validate(Context::Background(), request);
  ASSERT_FALSE(keptOk);
  EXPECT_EQ(keptAnswer.Error.Errors[0].Location, "/properties/deploymentId/pattern");

  // Emptied again to show that an undeclared path leaves it empty: with no operation found there
  // is no schema to check against, and the body "{}" is not parsed.
  slot.reset();
  EXPECT_FALSE(
      TheValidator().Validate(Context::Background(), {"GET", "/nowhere", {}, "{}", &slot}).first);
  EXPECT_FALSE(slot.has_value()) << "no schema, no parse";
}

// Compares the whole serialised answer, so the names, nesting and alphabetical order of the
// members are all fixed here. The type is taken from the codes table and is the one part not
// written out.
TEST(Validator, AnswerShapeAndRequestIdFromContext) {
  // The validator has no request id of its own and reads it from the context under this key.
  // Without one, as in the second request below, the answer carries an empty string.
  Context ctx = WithValue(Context::Background(), kRequestIDKey, std::string("req_abc"));
  auto [ok, answer] = TheValidator().Validate(
      ctx, {"POST", kCreate, {{"Content-Type", "application/json"}}, kValidCreate});
  ASSERT_FALSE(ok);
  EXPECT_EQ(
      openapi::ToJson(api::middleware::BadRequestAnswer(answer)),
      R"({"error":{"detail":"Authorization header for 'bearer' scheme","errors":[{"fix":)"
      R"("Add an 'Authorization' header to this request","location":"security","message":)"
      R"("Authorization header was not found"}],"status":400,"title":"Bad Request","type":")" +
          codes::App.Validation.InvalidInput.DocsURL() + R"("},"meta":{"requestId":"req_abc"}})");

  auto [ok2, answer2] = TheValidator().Validate(Context::Background(), {"GET", "/nowhere", {}, ""});
  ASSERT_FALSE(ok2);
  EXPECT_EQ(answer2.Meta.RequestId, "");
}

// A rejected request is an ordinary outcome of validation, so its span ends with the status unset.
// The recorder has to exist before the call, and its spans are read after Validate has returned,
// when the span has ended.
TEST(Validator, OpensASpanThatAFailedValidationDoesNotMarkFailed) {
  tracingtest::Recorder recorder;
  auto [ok, answer] = TheValidator().Validate(Context::Background(), {"GET", "/nowhere", {}, ""});
  EXPECT_FALSE(ok);
  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "openapi.Validate");
  EXPECT_EQ(spans[0].status, tracing::StatusCode::kUnset);
}

// Four threads make 200 calls each on one validator, alternating a conforming and a failing body,
// so that state kept between calls would show as a wrong outcome.
TEST(Validator, IsSafeToShareBetweenThreads) {
  const Validator& v = TheValidator();
  std::vector<std::thread> threads;
  // Atomic because the threads add to it at the same time. They only count; the check is made
  // once, on the test's own thread.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto [ok, a] = v.Validate(Context::Background(), {"POST", kGet, JsonWithKey(),
                                                          i % 2 ? R"({"deploymentId":"d_1"})"
                                                                : R"({"deploymentId":"x"})"});
        // Odd rounds send d_1 and must pass, even rounds send x and must fail: i = 0 expects
        // false, i = 1 expects true.
        if (ok != (i % 2 == 1)) wrong++;
      }
    });
  }
  // The threads hold references to v and wrong, so they must finish before the count is read and
  // before these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velto::validation
