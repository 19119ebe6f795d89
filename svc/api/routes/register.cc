#include "svc/api/routes/register.h"

#include <vector>

#include "svc/api/internal/middleware/answers.h"
#include "svc/api/internal/middleware/middleware.h"
#include "svc/api/routes/openapi/handler.h"
#include "svc/api/routes/reference/handler.h"
#include "svc/api/routes/v1_create_deployment/handler.h"
#include "svc/api/routes/v1_get_deployment/handler.h"
#include "svc/api/routes/v1_liveness/handler.h"

namespace velto::routes {
namespace {

// Validation of a body that the server did not read whole is meaningless; the request is
// answered with the reason it could not be read (413 for a body over the limit), on every
// route, before any other step looks at the body or the credentials.
zen::Middleware WithValidation(const validation::Validator& validator) {
  return [validate = zen::WithValidation(validator, api::middleware::WriteRejection)](
             zen::HandleFunc next) -> zen::HandleFunc {
    return [validated = validate(next)](const Context& ctx, zen::Session& s) -> Error {
      if (const Error& err = s.InitError()) return err;
      return validated(ctx, s);
    };
  };
}

}  // namespace

Chains NewChains(const Services& svc) {
  const zen::Middleware logging =
      zen::WithLogging(zen::SkipPaths(kInternalPathPrefix, kHealthPathPrefix));
  Chains chains;
  chains.Default = {
      zen::WithPanicRecovery(api::middleware::WriteProblem),
      zen::WithObservability(),
      logging,
      api::middleware::WithErrorHandling(),
      zen::WithTimeout(kRequestTimeout),
      WithValidation(*svc.Validator),
  };
  chains.Protected = chains.Default;
  chains.Protected.push_back(api::middleware::WithAuthentication(
      api::middleware::AuthenticationConfig{.Auth = svc.Auth, .Database = svc.Database}));
  chains.Misc = {
      zen::WithObservability(),
      logging,
      zen::WithPanicRecovery(api::middleware::WriteProblem),
      api::middleware::WithErrorHandling(),
  };
  return chains;
}

void Register(zen::Server& srv, const Services& svc, const zen::InstanceInfo&) {
  const Chains chains = NewChains(svc);

  // Liveness and its chain never wait: it is answered on the connection's event loop.
  srv.RegisterRoute(chains.Default, std::make_shared<v1_liveness::Handler>(),
                    zen::RouteOptions{.NeverBlocks = true});
  srv.RegisterRoute(chains.Protected, std::make_shared<v1_create_deployment::Handler>(
                                          *svc.Database, svc.CtrlDeploymentClient, db::Query));
  srv.RegisterRoute(chains.Protected,
                    std::make_shared<v1_get_deployment::Handler>(*svc.Database, db::Query));
  srv.RegisterRoute(chains.Misc, std::make_shared<reference::Handler>());
  srv.RegisterRoute(chains.Misc, std::make_shared<openapi_route::Handler>());
}

}  // namespace velto::routes
