// The API's own middlewares: authentication, and the error handling that turns every error
// a route returns into an HTTP answer (problem.h holds the table).
//
//   server.RegisterRoute({zen::WithPanicRecovery(WriteProblem), zen::WithObservability(),
//                         zen::WithLogging(...), api::middleware::WithErrorHandling(),
//                         zen::WithTimeout(60s), zen::WithValidation(validator, WriteRejection),
//                         api::middleware::WithAuthentication({.Auth = authenticator})},
//                        route);
//
// WithErrorHandling answers any error from the steps inside it (status and title by the
// error's code, the public message as `detail`, the code's documentation link as `type`) and
// returns only the outcome of writing that answer; 500 answers are also logged as
// "api error". WithAuthentication runs the authenticator, which stores the principal on the
// session; its error is returned unchanged and the route does not run.
//
// Thread-safe: the middlewares hold no mutable state; `Auth` is shared by all requests and
// must outlive them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/base/error.h"
#include "pkg/db/db.h"
#include "pkg/logger/attr.h"
#include "pkg/zen/server.h"

namespace velto::api::middleware {

struct AuthenticationConfig {
  std::shared_ptr<auth::Authenticator> Auth;
  // Not read by the middleware.
  db::Database* Database = nullptr;
};

zen::Middleware WithAuthentication(AuthenticationConfig config);

zen::Middleware WithErrorHandling();

// The attributes of the "api error" record, in order: error, workspaceId (empty without a
// principal), requestId, code, publicMessage, and a group http with method, path, query,
// host, user_agent, ip, referer and status.
std::vector<logger::Attr> errorLogAttrs(const zen::Session& s, const Error& err, int status,
                                        std::string_view code);

}  // namespace velto::api::middleware
