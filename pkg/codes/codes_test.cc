/*
 * Pins the whole catalogue of codes to literal URNs and checks the conversions around it. One
 * table drives most of this: each row pairs a catalogue entry with its expected URN, the table is
 * proved complete by comparing it with the records' sizes, and every URN is parsed back. The
 * remaining tests cover the documentation links and the accepted and refused forms of a URN.
 */
#include "pkg/codes/codes.h"

#include <gtest/gtest.h>

#include <set>

namespace velto::codes {
namespace {

TEST(Codes, CatalogueURNsAreExactAndUnique) {
  struct Row {
    // A reference, so that its address is that of the catalogue's own object. With a copy, two
    // rows for one code would have different addresses and the duplicate check below would miss
    // them.
    const Code& code;
    const char* urn;
  };
  // The URN follows the stored category, not the member's path: the codes under Auth.Authorization
  // carry "authentication".
  const Row rows[] = {
      {App.Internal.UnexpectedError, "err:velto:application:unexpected_error"},
      {App.Internal.ServiceUnavailable, "err:velto:application:service_unavailable"},
      {App.Validation.InvalidInput, "err:velto:application:invalid_input"},
      {App.Validation.AssertionFailed, "err:velto:application:assertion_failed"},
      {App.Protection.ProtectedResource, "err:velto:application:protected_resource"},
      {App.Precondition.PreconditionFailed, "err:velto:application:precondition_failed"},
      {Auth.Authentication.Missing, "err:velto:authentication:missing"},
      {Auth.Authentication.Malformed, "err:velto:authentication:malformed"},
      {Auth.Authentication.KeyNotFound, "err:velto:authentication:key_not_found"},
      {Auth.Authorization.InsufficientPermissions,
       "err:velto:authentication:insufficient_permissions"},
      {Auth.Authorization.Forbidden, "err:velto:authentication:forbidden"},
      {Auth.Authorization.KeyDisabled, "err:velto:authentication:key_disabled"},
      {Auth.Authorization.WorkspaceDisabled, "err:velto:authentication:workspace_disabled"},
      {Data.Workspace.NotFound, "err:velto:data:workspace_not_found"},
      {Data.AuditLog.NotFound, "err:velto:data:audit_log_not_found"},
      {Data.Project.NotFound, "err:velto:data:project_not_found"},
      {Data.Analytics.NotConfigured, "err:velto:data:analytics_not_configured"},
      {Data.Analytics.ConnectionFailed, "err:velto:data:analytics_connection_failed"},
      {User.BadRequest.MissingRequiredHeader, "err:user:bad_request:missing_required_header"},
      {User.BadRequest.PermissionsQuerySyntaxError,
       "err:user:bad_request:permissions_query_syntax_error"},
      {User.BadRequest.RequestBodyTooLarge, "err:user:bad_request:request_body_too_large"},
      {User.BadRequest.RequestBodyUnreadable, "err:user:bad_request:request_body_unreadable"},
      {User.BadRequest.RequestTimeout, "err:user:bad_request:request_timeout"},
      {User.BadRequest.ClientClosedRequest, "err:user:bad_request:client_closed_request"},
      {User.BadRequest.InvalidAnalyticsQuery, "err:user:bad_request:invalid_analytics_query"},
      {User.BadRequest.InvalidAnalyticsTable, "err:user:bad_request:invalid_analytics_table"},
      {User.BadRequest.InvalidAnalyticsFunction, "err:user:bad_request:invalid_analytics_function"},
      {User.BadRequest.InvalidAnalyticsQueryType,
       "err:user:bad_request:invalid_analytics_query_type"},
      {User.BadRequest.QueryRangeExceedsRetention,
       "err:user:bad_request:query_range_exceeds_retention"},
      {User.UnprocessableEntity.QueryExecutionTimeout,
       "err:user:unprocessable_entity:query_execution_timeout"},
      {User.UnprocessableEntity.QueryMemoryLimitExceeded,
       "err:user:unprocessable_entity:query_memory_limit_exceeded"},
      {User.UnprocessableEntity.QueryRowsLimitExceeded,
       "err:user:unprocessable_entity:query_rows_limit_exceeded"},
      {User.TooManyRequests.QueryQuotaExceeded, "err:user:too_many_requests:query_quota_exceeded"},
      {User.TooManyRequests.WorkspaceRateLimited,
       "err:user:too_many_requests:workspace_rate_limited"},
  };
  // The four records hold nothing but codes, so their sizes count the catalogue: a code added
  // there without a row here (or a row naming one code twice) fails.
  constexpr size_t kCatalogue =
      (sizeof(App) + sizeof(Auth) + sizeof(Data) + sizeof(User)) / sizeof(Code);
  // The division above rounds down, so without this a member smaller than a Code could be added
  // unnoticed. The four records now hold 6 + 7 + 5 + 16 = 34 codes.
  static_assert((sizeof(App) + sizeof(Auth) + sizeof(Data) + sizeof(User)) % sizeof(Code) == 0);
  // Collects addresses, not values, so two catalogue entries with equal text would still count as
  // two.
  std::set<const Code*> covered;
  for (const auto& row : rows) covered.insert(&row.code);
  // This comparison finds repeated rows, the next one missing rows; both are needed, since a
  // repeat could otherwise hide a gap.
  EXPECT_EQ(covered.size(), std::size(rows)) << "a code has two rows";
  EXPECT_EQ(covered.size(), kCatalogue) << "every code of the catalogue needs a row";
  // Stricter than unique URNs: a specific name may not recur even under another category. This is
  // why the data codes read workspace_not_found and project_not_found instead of sharing
  // not_found.
  std::set<std::string> specifics;
  for (const auto& row : rows) {
    EXPECT_EQ(row.code.URN(), row.urn);
    specifics.insert(row.code.Specific);
    // Every catalogue URN parses back to the same code.
    auto parsed = ParseURN(row.urn);
    ASSERT_TRUE(parsed.ok()) << row.urn;
    EXPECT_EQ(*parsed, row.code);
  }
  EXPECT_EQ(specifics.size(), std::size(rows)) << "specific names must be unique";
}

TEST(Codes, DocsURL) {
  EXPECT_EQ(Auth.Authentication.KeyNotFound.DocsURL(),
            "https://velto.dev/docs/errors/velto/authentication/key_not_found");
  EXPECT_EQ(User.BadRequest.RequestTimeout.DocsURL(),
            "https://velto.dev/docs/errors/user/bad_request/request_timeout");
}

TEST(Codes, ParseCode) {
  struct Case {
    std::string in;
    bool ok;
    // Left empty for refused inputs, where it is not compared.
    Code want;
  };
  // Exactly four parts are required and the first must be "err". Empty parts are accepted, and so
  // are names outside the catalogue, such as a, b and c.
  const Case cases[] = {
      {"err:velto:data:project_not_found", true, Data.Project.NotFound},
      {"err:a:b:c", true, Code{"a", "b", "c"}},
      {"err:::", true, Code{"", "", ""}},
      {"err:velto:data", false, {}},
      {"error:a:b:c", false, {}},
      {"err:a:b:c:d", false, {}},
      {"", false, {}},
      {"err", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseCode(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // The error repeats the whole input, also when that is empty.
      EXPECT_EQ(got.error().Text(), "invalid error code format: " + c.in);
    }
  }
}

}  // namespace
}  // namespace velto::codes
