#include "svc/api/internal/middleware/problem.h"

#include <gtest/gtest.h>

#include "pkg/codes/codes.h"

namespace velto::api::middleware {
namespace {

TEST(AnswerForTest, EveryRowOfTheTable) {
  struct Case {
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
    SCOPED_TRACE(c.urn);
    ErrorAnswer a = AnswerFor(c.urn);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Title, c.title);
    EXPECT_EQ(a.WithErrors, c.withErrors);
  }
}

TEST(ProblemBodyTest, TwoShapesInMemberOrder) {
  EXPECT_EQ(ProblemBody(AnswerFor("err:velto:authentication:malformed"),
                        "https://velto.dev/docs/errors/velto/authentication/malformed",
                        "Your authorization header is missing the 'Bearer ' prefix.", "req_1"),
            R"({"error":{"detail":"Your authorization header is missing the 'Bearer ' prefix.",)"
            R"("errors":[],"status":400,"title":"Bad Request",)"
            R"("type":"https://velto.dev/docs/errors/velto/authentication/malformed"},)"
            R"("meta":{"requestId":"req_1"}})");
  EXPECT_EQ(
      ProblemBody(AnswerFor("err:velto:data:project_not_found"), "t", "<gone> & done", "req_2"),
      R"({"error":{"detail":"\u003cgone\u003e \u0026 done","status":404,)"
      R"("title":"Not Found","type":"t"},"meta":{"requestId":"req_2"}})");
  EXPECT_EQ(ProblemBody(ErrorAnswer{}, "t", "", "r"),
            R"({"error":{"detail":"","status":500,"title":"Internal Server Error","type":"t"},)"
            R"("meta":{"requestId":"r"}})");
}

}  // namespace
}  // namespace velto::api::middleware
