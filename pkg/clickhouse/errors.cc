#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "pkg/base/strings.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"

namespace velto::clickhouse {
namespace {

// Longest public message cut from a raw driver text.
constexpr size_t kMaxFriendlyBytes = 500;

constexpr std::string_view kTimeoutMessage =
    "Query execution time limit exceeded. Try simplifying your query or reducing the time "
    "range.";
constexpr std::string_view kMemoryMessage =
    "Query memory limit exceeded. Try simplifying your query or reducing the result set size.";
constexpr std::string_view kRowsMessage =
    "Query attempted to read too many rows. Try adding more filters or reducing the time range.";
constexpr std::string_view kQuotaMessage =
    "Query quota exceeded for the current time window. Please try again later.";
constexpr std::string_view kResourceLimitsMessage = "Query was cancelled due to resource limits.";
constexpr std::string_view kUnreachableMessage =
    "The analytics store could not be reached. Please try again later.";

struct ErrorResponse {
  const codes::Code& code;
  std::string_view message;
};

struct Pattern {
  std::string_view text;  // lower case
  ErrorResponse response;
};

const std::vector<Pattern>& ResourceLimitPatterns() {
  static const std::vector<Pattern> patterns = {
      {"timeout", {codes::User.UnprocessableEntity.QueryExecutionTimeout, kTimeoutMessage}},
      {"execution time", {codes::User.UnprocessableEntity.QueryExecutionTimeout, kTimeoutMessage}},
      {"memory", {codes::User.UnprocessableEntity.QueryMemoryLimitExceeded, kMemoryMessage}},
      {"too many rows", {codes::User.UnprocessableEntity.QueryRowsLimitExceeded, kRowsMessage}},
      {"limit for rows_to_read",
       {codes::User.UnprocessableEntity.QueryRowsLimitExceeded, kRowsMessage}},
      {"limit for rows", {codes::User.UnprocessableEntity.QueryRowsLimitExceeded, kRowsMessage}},
      {"quota", {codes::User.TooManyRequests.QueryQuotaExceeded, kQuotaMessage}},
  };
  return patterns;
}

// Server exception codes that mean a resource limit (or an unreachable peer), by their
// documented meaning.
const std::map<int32_t, ErrorResponse>& ResourceLimitCodes() {
  static const std::map<int32_t, ErrorResponse> table = {
      // TIMEOUT_EXCEEDED
      {159, {codes::User.UnprocessableEntity.QueryExecutionTimeout, kTimeoutMessage}},
      // MEMORY_LIMIT_EXCEEDED
      {241, {codes::User.UnprocessableEntity.QueryMemoryLimitExceeded, kMemoryMessage}},
      // TOO_MANY_ROWS_OR_BYTES: a rows or bytes limit, not a time limit.
      {396, {codes::User.UnprocessableEntity.QueryRowsLimitExceeded, kResourceLimitsMessage}},
      // TOO_MANY_ROWS
      {158, {codes::User.UnprocessableEntity.QueryRowsLimitExceeded, kRowsMessage}},
      // DNS_ERROR: the store could not reach a host; not the caller's fault.
      {198, {codes::Data.Analytics.ConnectionFailed, kUnreachableMessage}},
      // TOO_MANY_SIMULTANEOUS_QUERIES
      {202, {codes::User.TooManyRequests.QueryQuotaExceeded, kQuotaMessage}},
  };
  return table;
}

Error Coded(const Error& err, const ErrorResponse& response) {
  return fault::Wrap(err, fault::Code(response.code.URN()),
                     fault::Public(std::string(response.message)));
}

}  // namespace

Error WrapClickHouseError(const Error& err) {
  if (!err) return Error();
  std::string text = AsciiLower(err.Text());
  for (const auto& pattern : ResourceLimitPatterns()) {
    if (text.find(pattern.text) != std::string::npos) return Coded(err, pattern.response);
  }
  if (const auto* exc = errors::As<Exception>(err)) {
    auto it = ResourceLimitCodes().find(exc->code());
    if (it != ResourceLimitCodes().end()) return Coded(err, it->second);
  }
  return fault::Wrap(err, fault::Code(codes::User.BadRequest.InvalidAnalyticsQuery.URN()),
                     fault::Public(ExtractUserFriendlyError(err)));
}

std::string ExtractUserFriendlyError(const Error& err) {
  if (!err) return "Query failed";
  std::string text = err.Text();
  constexpr std::string_view kDBException = "DB::Exception: ";
  if (size_t at = text.find(kDBException); at != std::string::npos) {
    std::string_view msg = std::string_view(text).substr(at + kDBException.size());
    if (size_t v = msg.rfind(" (version "); v != std::string_view::npos) msg = msg.substr(0, v);
    if (size_t p = msg.rfind(". ("); p != std::string_view::npos) msg = msg.substr(0, p);
    return std::string(TrimSpace(msg));
  }
  if (const auto* exc = errors::As<Exception>(err)) return exc->message();
  std::string_view msg = text;
  for (std::string_view prefix : {std::string_view("clickhouse: "), std::string_view("sendQuery: "),
                                  std::string_view("[HTTP 404] response body: ")}) {
    if (msg.substr(0, prefix.size()) == prefix) msg.remove_prefix(prefix.size());
  }
  while (!msg.empty() && msg.front() == '"') msg.remove_prefix(1);
  while (!msg.empty() && msg.back() == '"') msg.remove_suffix(1);
  std::string out(msg);
  if (out.size() > kMaxFriendlyBytes) {
    size_t stop = out.find(". ");
    if (stop != std::string::npos && stop < kMaxFriendlyBytes) {
      out.resize(stop + 1);
    } else {
      out.resize(kMaxFriendlyBytes);
      out += "...";
    }
  }
  return std::string(TrimSpace(out));
}

bool IsAuthenticationError(const Error& err) {
  if (!err) return false;
  // 516 is AUTHENTICATION_FAILED; older servers name the password or access in the text.
  std::string text = AsciiLower(err.Text());
  for (std::string_view word :
       {"authentication", "password", "unauthorized", "access denied", "code: 516"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velto::clickhouse
