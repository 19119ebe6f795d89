/*
 * Puts an authenticator in front of a route: on failure its error goes outward unchanged, and on
 * success the next step runs with the same session.
 */
#include "svc/api/internal/middleware/middleware.h"

namespace velto::api::middleware {

zen::Middleware WithAuthentication(AuthenticationConfig config) {
  return [auth = config.Auth](zen::HandleFunc next) -> zen::HandleFunc {
    return [auth, next = std::move(next)](const Context& ctx, zen::Session& s) -> Error {
      auto p = auth->Authenticate(ctx, s);
      if (!p.ok()) return p.error();
      return next(ctx, s);
    };
  };
}

}  // namespace velto::api::middleware
