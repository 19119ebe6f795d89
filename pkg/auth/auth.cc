/*
 * Runs the resolvers in order and stores the first principal found on the session, where later
 * calls for the same request pick it up. A resolver's error ends the chain at once; only a null
 * principal passes the request on.
 */
#include "pkg/auth/auth.h"

#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/zen/bearer.h"
#include "pkg/zen/session.h"

namespace velto::auth {
namespace {

class Chain final : public Authenticator {
 public:
  explicit Chain(std::vector<std::shared_ptr<Resolver>> resolvers)
      : resolvers_(std::move(resolvers)) {}

  Result<PrincipalPtr> Authenticate(const Context& ctx, zen::Session& s) override {
    if (const auto& existing = s.Principal()) return existing;
    for (const auto& resolver : resolvers_) {
      auto p = resolver->Resolve(ctx, &s);
      if (!p.ok()) return p.error();
      if (!*p) continue;
      s.SetPrincipal(*p);
      const principal::Principal& pr = **p;
      logger::Set(ctx,
                  logger::Group("auth", "type", pr.Type, "workspace_id", pr.WorkspaceID, "subject",
                                pr.Subject.ID, "subject_name", pr.Subject.Name, "permission_count",
                                static_cast<int64_t>(pr.Permissions.size())));
      return *p;
    }
    // No resolver claimed the request. A missing or malformed bearer is reported with its own
    // error first, so the general fault below is reached only when a token parses but nothing
    // recognized it.
    auto token = zen::Bearer(&s);
    if (!token.ok()) return token.error();
    return fault::New(
        "no credentials", fault::Code(codes::Auth.Authentication.Missing.URN()),
        fault::Internal("no resolver matched the request"),
        fault::Public("You must provide a bearer credential in the Authorization header."));
  }

 private:
  std::vector<std::shared_ptr<Resolver>> resolvers_;
};

}  // namespace

std::unique_ptr<Authenticator> New(std::vector<std::shared_ptr<Resolver>> resolvers) {
  return std::make_unique<Chain>(std::move(resolvers));
}

}  // namespace velto::auth
