/*
 * Pins the status table from two sides and the exact text of the error document. The first test
 * lists the table's rows together with near misses that must fall to 500. The second walks the
 * code catalogue and compares its own size with the number of codes, so a new code can't go
 * unnoticed. The last test compares whole bodies, which fixes the member order, the escaping and
 * the presence of `errors`.
 */
#include "svc/api/internal/middleware/problem.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "pkg/codes/codes.h"

namespace velto::api::middleware {
namespace {

// Takes the URNs from the catalogue, while the table spells them as text, so a spelling that
// differs between the two shows up as an unexpected 500. The rows near the end change only the
// case, add a trailing space or pass no URN at all, and prove that nothing is trimmed or
// normalised.
TEST(AnswerForTest, EveryRowOfTheTable) {
  struct Case {
    // Owns its text, because URN() results and plain literals are mixed in the list.
    std::string urn;
    int status;
    const char* title;
    bool withErrors;
  } cases[] = {
      {codes::Auth.Authentication.Missing.URN(), 400, "Bad Request", true},
      {codes::Auth.Authentication.Malformed.URN(), 400, "Bad Request", true},
      {codes::App.Validation.InvalidInput.URN(), 400, "Bad Request", true},
      {codes::User.BadRequest.RequestBodyUnreadable.URN(), 400, "Bad Request", true},
      {codes::User.BadRequest.PermissionsQuerySyntaxError.URN(), 400, "Bad Request", true},
      {codes::User.BadRequest.InvalidAnalyticsQuery.URN(), 400, "Bad Request", true},
      {codes::User.BadRequest.InvalidAnalyticsTable.URN(), 400, "Bad Request", true},
      {codes::User.BadRequest.InvalidAnalyticsFunction.URN(), 400, "Bad Request", true},
      {codes::User.BadRequest.InvalidAnalyticsQueryType.URN(), 400, "Bad Request", true},
      {codes::User.BadRequest.QueryRangeExceedsRetention.URN(), 400, "Bad Request", true},
      {codes::Auth.Authentication.KeyNotFound.URN(), 401, "Unauthorized", false},
      {codes::Auth.Authorization.Forbidden.URN(), 403, "Forbidden", false},
      {codes::Auth.Authorization.KeyDisabled.URN(), 403, "Key is disabled", false},
      {codes::Auth.Authorization.WorkspaceDisabled.URN(), 403, "Workspace is disabled", false},
      {codes::Auth.Authorization.InsufficientPermissions.URN(), 403, "Insufficient Permissions",
       false},
      {codes::Data.Project.NotFound.URN(), 404, "Not Found", false},
      {codes::Data.AuditLog.NotFound.URN(), 404, "Not Found", false},
      {codes::Data.Workspace.NotFound.URN(), 404, "Not Found", false},
      {codes::User.BadRequest.RequestTimeout.URN(), 408, "Request Timeout", true},
      {codes::User.BadRequest.RequestBodyTooLarge.URN(), 413, "Request Entity Too Large", true},
      {codes::User.TooManyRequests.QueryQuotaExceeded.URN(), 429, "Too Many Requests", false},
      {codes::User.TooManyRequests.WorkspaceRateLimited.URN(), 429, "Too Many Requests", false},
      {codes::User.BadRequest.ClientClosedRequest.URN(), 499, "Client Closed Request", true},
      // The last row: everything else.
      {codes::App.Internal.UnexpectedError.URN(), 500, "Internal Server Error", false},
      {codes::App.Validation.AssertionFailed.URN(), 500, "Internal Server Error", false},
      {codes::App.Internal.ServiceUnavailable.URN(), 500, "Internal Server Error", false},
      {codes::User.BadRequest.MissingRequiredHeader.URN(), 500, "Internal Server Error", false},
      {"err:velto:data:PROJECT_NOT_FOUND", 500, "Internal Server Error", false},
      {"err:velto:data:project_not_found ", 500, "Internal Server Error", false},
      {"not a urn", 500, "Internal Server Error", false},
      {"", 500, "Internal Server Error", false},
  };
  for (const auto& c : cases) {
    // Names the failing code in the output, since the assertions in the loop are the same for all
    // cases.
    SCOPED_TRACE(c.urn);
    ErrorAnswer a = AnswerFor(c.urn);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Title, c.title);
    EXPECT_EQ(a.WithErrors, c.withErrors);
  }
}

// Every code of the catalogue, each with the answer written out here: a code given an answer
// in the table without a row here fails, and so does a code added to the catalogue without
// one.
TEST(AnswerForTest, EveryCodeOfTheCatalogue) {
  using namespace codes;  // NOLINT(google-build-using-namespace)
  struct Row {
    // A reference rather than a copy: the coverage check below identifies a code by its address in
    // the catalogue.
    const Code& code;
    int status;
    const char* title;
    bool withErrors;
  };
  // Codes that are meant to give 500 are listed too. That makes the default a recorded decision
  // for each of them instead of something that happens when a table row is forgotten.
  const Row rows[] = {
      {App.Internal.UnexpectedError, 500, "Internal Server Error", false},
      {App.Internal.ServiceUnavailable, 500, "Internal Server Error", false},
      {App.Validation.InvalidInput, 400, "Bad Request", true},
      {App.Validation.AssertionFailed, 500, "Internal Server Error", false},
      {App.Protection.ProtectedResource, 500, "Internal Server Error", false},
      {App.Precondition.PreconditionFailed, 500, "Internal Server Error", false},
      {Auth.Authentication.Missing, 400, "Bad Request", true},
      {Auth.Authentication.Malformed, 400, "Bad Request", true},
      {Auth.Authentication.KeyNotFound, 401, "Unauthorized", false},
      {Auth.Authorization.InsufficientPermissions, 403, "Insufficient Permissions", false},
      {Auth.Authorization.Forbidden, 403, "Forbidden", false},
      {Auth.Authorization.KeyDisabled, 403, "Key is disabled", false},
      {Auth.Authorization.WorkspaceDisabled, 403, "Workspace is disabled", false},
      {Data.Workspace.NotFound, 404, "Not Found", false},
      {Data.AuditLog.NotFound, 404, "Not Found", false},
      {Data.Project.NotFound, 404, "Not Found", false},
      {Data.Analytics.NotConfigured, 500, "Internal Server Error", false},
      {Data.Analytics.ConnectionFailed, 500, "Internal Server Error", false},
      {User.BadRequest.MissingRequiredHeader, 500, "Internal Server Error", false},
      {User.BadRequest.PermissionsQuerySyntaxError, 400, "Bad Request", true},
      {User.BadRequest.RequestBodyTooLarge, 413, "Request Entity Too Large", true},
      {User.BadRequest.RequestBodyUnreadable, 400, "Bad Request", true},
      {User.BadRequest.RequestTimeout, 408, "Request Timeout", true},
      {User.BadRequest.ClientClosedRequest, 499, "Client Closed Request", true},
      {User.BadRequest.InvalidAnalyticsQuery, 400, "Bad Request", true},
      {User.BadRequest.InvalidAnalyticsTable, 400, "Bad Request", true},
      {User.BadRequest.InvalidAnalyticsFunction, 400, "Bad Request", true},
      {User.BadRequest.InvalidAnalyticsQueryType, 400, "Bad Request", true},
      {User.BadRequest.QueryRangeExceedsRetention, 400, "Bad Request", true},
      {User.UnprocessableEntity.QueryExecutionTimeout, 500, "Internal Server Error", false},
      {User.UnprocessableEntity.QueryMemoryLimitExceeded, 500, "Internal Server Error", false},
      {User.UnprocessableEntity.QueryRowsLimitExceeded, 500, "Internal Server Error", false},
      {User.TooManyRequests.QueryQuotaExceeded, 429, "Too Many Requests", false},
      {User.TooManyRequests.WorkspaceRateLimited, 429, "Too Many Requests", false},
  };
  // The four records hold nothing but codes, so their sizes count the catalogue.
  constexpr size_t kCatalogue =
      (sizeof(App) + sizeof(Auth) + sizeof(Data) + sizeof(User)) / sizeof(Code);
  // Collects addresses, so two codes count separately even if their text were equal, and a code
  // listed twice counts once.
  std::set<const Code*> covered;
  for (const Row& row : rows) covered.insert(&row.code);
  // With 34 rows and one code repeated, the set would hold 33 addresses and this check would fail.
  // It has to accompany the next one, because a repeated row must not hide behind a
  // correct-looking row count.
  EXPECT_EQ(covered.size(), std::size(rows)) << "a code has two rows";
  // Adding a code to one of the four records raises kCatalogue by one while the set stays the same
  // size, so the test fails until a row states the expected answer.
  EXPECT_EQ(covered.size(), kCatalogue) << "every code of the catalogue needs a row";
  for (const Row& row : rows) {
    // The rows hold the code objects, so the URN is read here both for the trace and for the
    // lookup.
    SCOPED_TRACE(row.code.URN());
    ErrorAnswer a = AnswerFor(row.code.URN());
    EXPECT_EQ(a.Status, row.status);
    EXPECT_EQ(a.Title, row.title);
    EXPECT_EQ(a.WithErrors, row.withErrors);
  }
}

// Compares complete strings, because a check of single members would miss a changed order or an
// extra member.
TEST(ProblemBodyTest, TwoShapesInMemberOrder) {
  // A 400 row has WithErrors set, so the empty `errors` array stands between detail and status.
  // The apostrophes in the detail are not escaped.
  EXPECT_EQ(ProblemBody(AnswerFor("err:velto:authentication:malformed"),
                        "https://velto.dev/docs/errors/velto/authentication/malformed",
                        "Your authorization header is missing the 'Bearer ' prefix.", "req_1"),
            R"({"error":{"detail":"Your authorization header is missing the 'Bearer ' prefix.",)"
            R"("errors":[],"status":400,"title":"Bad Request",)"
            R"("type":"https://velto.dev/docs/errors/velto/authentication/malformed"},)"
            R"("meta":{"requestId":"req_1"}})");
  // A 404 row leaves `errors` out altogether rather than writing it empty. The detail shows the
  // escaping of <, > and &, and the type is copied as given, without any check that it is a link.
  EXPECT_EQ(
      ProblemBody(AnswerFor("err:velto:data:project_not_found"), "t", "<gone> & done", "req_2"),
      R"({"error":{"detail":"\u003cgone\u003e \u0026 done","status":404,)"
      R"("title":"Not Found","type":"t"},"meta":{"requestId":"req_2"}})");
  // A default ErrorAnswer is what AnswerFor returns for an unknown code. An empty detail is still
  // written as a member, so the document keeps its shape.
  EXPECT_EQ(ProblemBody(ErrorAnswer{}, "t", "", "r"),
            R"({"error":{"detail":"","status":500,"title":"Internal Server Error","type":"t"},)"
            R"("meta":{"requestId":"r"}})");
}

}  // namespace
}  // namespace velto::api::middleware
