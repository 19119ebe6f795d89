// The generic middlewares of the framework. The caller composes them into a route's chain
// (the first listed runs outermost); the API's chains are built in svc/api.
//
//   server.RegisterRoute({zen::WithPanicRecovery(writeProblem), zen::WithObservability(),
//                         zen::WithLogging(zen::SkipPaths("/_velto/internal/", "/health/")),
//                         errorHandling, zen::WithTimeout(60s),
//                         zen::WithValidation(validator, writeRejection)},
//                        route);
//
// The two middlewares that answer by themselves know no answer format: the service hands
// them the function that writes the answer in its own records.
//
// WithLogging: one wide event per request (message "METHOD /path"), ending with the group
//   `http` (method, path, request_id, host, user_agent, ip_address, status_code, and the
//   request and response bodies with secrets redacted, see redact.h, and cut to 64 KiB as
//   written, see http_group.h), except under the skipped path prefixes. The "Authorization"
//   header is never logged.
// WithTimeout: the steps inside run under a deadline: the duration given, or
//   kWriteDeadlineMargin before the connection's write deadline when that comes first, so
//   that the time-out answer still reaches the client. An error that comes back is labelled
//   ClientClosedRequest when the client went away, RequestTimeout when the deadline passed.
//   Protocol upgrades run without a deadline. It writes nothing itself.
// WithValidation: a request that does not conform to the OpenAPI document is answered 400 at
//   once (by the rejection writer, with the session's request id) and the steps inside do not
//   run.
// WithObservability: a request span named by the matched route pattern, and the HTTP metrics
//   (pkg/zen/metrics) of every request that returns normally. A request whose answer the
//   server will not send (Session::AnswerLost) is counted with the status kAnswerLostStatus
//   and its span fails with ErrAnswerNotDelivered; WithLogging records that error on the
//   wide event, with status_code 0.
// WithPanicRecovery: a panic (any exception) of the steps inside is logged with its stack,
//   counted, and answered 500 by the problem writer.
//
// Every middleware is immutable once made and shared by all requests: thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/zen/server.h"
#include "pkg/zen/validation/validator.h"

namespace velto::zen {

// Used by WithTimeout for a zero or negative duration.
inline constexpr std::chrono::seconds DefaultRequestTimeout{30};
// How long before the connection's write deadline WithTimeout ends a handler's time: the
// time left to write its answer (the time-out answer included) once every wait has ended.
// Two seconds, because one wait honours a deadline only to the second: the database client's
// connect time-out counts whole seconds, so a connect under a deadline may end up to a second
// after it.
inline constexpr std::chrono::seconds kWriteDeadlineMargin{2};
// The `status` label of the HTTP metrics for a request whose answer was not delivered.
inline constexpr std::string_view kAnswerLostStatus = "undelivered";

struct loggingConfig {
  std::vector<std::string> skipPrefixes;
};
using LoggingOption = std::function<void(loggingConfig&)>;

// Requests whose path begins with one of `prefixes` pass without a wide event.
template <class... P>
LoggingOption SkipPaths(P&&... prefixes) {
  std::vector<std::string> list{std::string(std::forward<P>(prefixes))...};
  return [list](loggingConfig& c) {
    c.skipPrefixes.insert(c.skipPrefixes.end(), list.begin(), list.end());
  };
}

Middleware WithLogging(std::vector<LoggingOption> options = {});
template <class... O>
Middleware WithLogging(LoggingOption first, O&&... rest) {
  return WithLogging(std::vector<LoggingOption>{std::move(first), LoggingOption(rest)...});
}

Middleware WithTimeout(std::chrono::nanoseconds d);

// The problem details of an answer a middleware gives by itself, for the request `RequestId`.
struct Problem {
  std::string RequestId;
  std::string Detail;
  int Status = 0;
  std::string Title;
  std::string Type;
};

// Writes the answer of a request that failed validation, or of a recovered panic; returns the
// outcome of writing it.
using RejectionWriter = std::function<Error(Session&, const validation::Rejection&)>;
using ProblemWriter = std::function<Error(Session&, const Problem&)>;

// `validator` must outlive every request of the routes that use the middleware.
Middleware WithValidation(const validation::Validator& validator, RejectionWriter answer);

Middleware WithObservability();

Middleware WithPanicRecovery(ProblemWriter answer);

}  // namespace velto::zen
