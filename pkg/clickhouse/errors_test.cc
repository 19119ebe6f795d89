#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/fault/fault.h"

namespace velto::clickhouse {
namespace {

constexpr const char* kTimeout =
    "Query execution time limit exceeded. Try simplifying your query or reducing the time range.";
constexpr const char* kMemory =
    "Query memory limit exceeded. Try simplifying your query or reducing the result set size.";
constexpr const char* kRows =
    "Query attempted to read too many rows. Try adding more filters or reducing the time range.";
constexpr const char* kQuota =
    "Query quota exceeded for the current time window. Please try again later.";

struct WrapCase {
  std::string name;
  Error err;
  std::string code;
  std::string message;
};

TEST(WrapClickHouseError, Table) {
  const std::vector<WrapCase> cases = {
      {"memory in the text", errors::New("Memory limit (total) exceeded"),
       "err:user:unprocessable_entity:query_memory_limit_exceeded", kMemory},
      {"timeout in the text", NewException(1, "", "Timeout exceeded: elapsed 31 seconds"),
       "err:user:unprocessable_entity:query_execution_timeout", kTimeout},
      {"rows_to_read", NewException(1, "", "Limit for rows_to_read exceeded"),
       "err:user:unprocessable_entity:query_rows_limit_exceeded", kRows},
      {"quota in the text", NewException(201, "", "Quota for user exceeded"),
       "err:user:too_many_requests:query_quota_exceeded", kQuota},
      {"code 202 without a matching text", NewException(202, "", "Too many simultaneous queries"),
       "err:user:too_many_requests:query_quota_exceeded", kQuota},
      {"code 159", NewException(159, "", "elapsed 31 s"),
       "err:user:unprocessable_entity:query_execution_timeout", kTimeout},
      {"code 241", NewException(241, "", "exceeded"),
       "err:user:unprocessable_entity:query_memory_limit_exceeded", kMemory},
      {"code 158", NewException(158, "", "Limit exceeded"),
       "err:user:unprocessable_entity:query_rows_limit_exceeded", kRows},
      // Result rows or bytes over the profile's limit: a rows limit, not a time limit.
      {"code 396", NewException(396, "", "Limit for result exceeded, max rows: 1.00 thousand"),
       "err:user:unprocessable_entity:query_rows_limit_exceeded",
       "Query was cancelled due to resource limits."},
      // A DNS failure is the store's trouble, not a row limit of the caller.
      {"code 198", NewException(198, "", "Not found address of host: h"),
       "err:velto:data:analytics_connection_failed",
       "The analytics store could not be reached. Please try again later."},
      {"syntax error", NewException(62, "SYNTAX_ERROR", "Syntax error: failed at position 8"),
       "err:user:bad_request:invalid_analytics_query", "Syntax error: failed at position 8"},
      {"wrapped exception keeps its code", errors::Wrap(NewException(241, "", "x"), "running"),
       "err:user:unprocessable_entity:query_memory_limit_exceeded", kMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error wrapped = WrapClickHouseError(c.err);
    EXPECT_EQ(fault::GetCode(wrapped), c.code);
    EXPECT_EQ(fault::UserFacingMessage(wrapped), c.message);
    EXPECT_EQ(fault::InternalMessage(wrapped), "") << "no internal message is added";
    EXPECT_TRUE(errors::Is(wrapped, c.err)) << "the driver's error stays the cause";
  }
  EXPECT_FALSE(WrapClickHouseError(Error()));
}

// Every server exception code with a message that names no limit, against the codes written
// out here: a code added to the table, changed or dropped fails. The rest are the caller's
// query, answered with the server's message.
TEST(WrapClickHouseError, EveryServerCode) {
  struct Want {
    std::string code;
    std::string message;
  };
  const std::string rowsOrBytes = "Query was cancelled due to resource limits.";
  const std::string unreachable =
      "The analytics store could not be reached. Please try again later.";
  const std::map<int32_t, Want> limits = {
      {158, {"err:user:unprocessable_entity:query_rows_limit_exceeded", kRows}},
      {159, {"err:user:unprocessable_entity:query_execution_timeout", kTimeout}},
      {198, {"err:velto:data:analytics_connection_failed", unreachable}},
      {202, {"err:user:too_many_requests:query_quota_exceeded", kQuota}},
      {241, {"err:user:unprocessable_entity:query_memory_limit_exceeded", kMemory}},
      {396, {"err:user:unprocessable_entity:query_rows_limit_exceeded", rowsOrBytes}},
  };
  const Want query{"err:user:bad_request:invalid_analytics_query", "it went wrong"};
  for (int32_t code = -1; code <= 2000; ++code) {
    Error wrapped = WrapClickHouseError(NewException(code, "", "it went wrong"));
    auto it = limits.find(code);
    const Want& want = it == limits.end() ? query : it->second;
    ASSERT_EQ(fault::GetCode(wrapped), want.code) << code;
    ASSERT_EQ(fault::UserFacingMessage(wrapped), want.message) << code;
  }
}

// Each text that names a limit, whatever the code.
TEST(WrapClickHouseError, EveryLimitText) {
  const std::pair<const char*, const char*> rows[] = {
      {"Timeout exceeded", "err:user:unprocessable_entity:query_execution_timeout"},
      {"maximum EXECUTION TIME reached", "err:user:unprocessable_entity:query_execution_timeout"},
      {"Memory limit (for query) exceeded",
       "err:user:unprocessable_entity:query_memory_limit_exceeded"},
      {"too many rows to read", "err:user:unprocessable_entity:query_rows_limit_exceeded"},
      {"Limit for rows_to_read exceeded",
       "err:user:unprocessable_entity:query_rows_limit_exceeded"},
      {"Limit for rows or bytes to group",
       "err:user:unprocessable_entity:query_rows_limit_exceeded"},
      {"Quota for user exceeded", "err:user:too_many_requests:query_quota_exceeded"},
  };
  for (const auto& [text, code] : rows) {
    EXPECT_EQ(fault::GetCode(WrapClickHouseError(NewException(62, "", text))), code) << text;
    EXPECT_EQ(fault::GetCode(WrapClickHouseError(errors::New(text))), code) << text;
  }
}

TEST(ExtractUserFriendlyError, Table) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error(), "Query failed"},
      {errors::New("Code: 60. DB::Exception: Table default.x does not exist. (UNKNOWN_TABLE) "
                   "(version 24.3.1.1 (official build))"),
       "Table default.x does not exist"},
      {NewException(62, "SYNTAX_ERROR", "Syntax error: failed at position 8 ('FORM')"),
       "Syntax error: failed at position 8 ('FORM')"},
      {errors::New("clickhouse: \"Couldn't connect to server\""), "Couldn't connect to server"},
      {errors::New("sendQuery: [HTTP 404] response body: \"no such handler\""), "no such handler"},
      {errors::New(std::string(600, 'a')), std::string(500, 'a') + "..."},
      {errors::New(std::string(100, 'b') + ". " + std::string(600, 'c')),
       std::string(100, 'b') + "."},
  };
  for (const auto& [err, want] : cases) {
    SCOPED_TRACE(err.Text().substr(0, 60));
    EXPECT_EQ(ExtractUserFriendlyError(err), want);
  }
}

TEST(IsAuthenticationError, Table) {
  EXPECT_TRUE(IsAuthenticationError(NewException(516, "AUTHENTICATION_FAILED", "u: failed")));
  EXPECT_TRUE(IsAuthenticationError(NewException(193, "", "Wrong password for user velto")));
  EXPECT_TRUE(IsAuthenticationError(errors::New("Access denied for user")));
  // 517 is an alter conflict, not a refused login: retrying it is right.
  EXPECT_FALSE(IsAuthenticationError(NewException(517, "CANNOT_ASSIGN_ALTER", "conflict")));
  EXPECT_FALSE(IsAuthenticationError(errors::New("clickhouse: Couldn't connect to server")));
  EXPECT_FALSE(IsAuthenticationError(Error()));
}

}  // namespace
}  // namespace velto::clickhouse
