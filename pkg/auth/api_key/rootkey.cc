/*
 * Turns the Authorization header of a request into a principal by way of the key service. There
 * are three outcomes: a null principal when there is nothing to read, an error when the header or
 * the key is refused, and otherwise a principal filled from the verifier.
 */
#include "pkg/auth/api_key/rootkey.h"

#include "pkg/fault/fault.h"
#include "pkg/zen/bearer.h"
#include "pkg/zen/session.h"

namespace velto::api_key {

Result<auth::PrincipalPtr> Resolver::Resolve(const Context& ctx, zen::Session* s) {
  if (s == nullptr || !s->HasRequest()) return auth::PrincipalPtr();
  // The header is read and parsed here, once; the key service gets the token alone.
  std::string_view authorization = s->Request().Header.Get("Authorization");
  if (authorization.empty()) return auth::PrincipalPtr();
  auto token = zen::ParseBearer(authorization);
  if (!token.ok()) {
    return fault::Wrap(token.error(), fault::Internal("no bearer"),
                       fault::Public("You must provide a valid API key in the Authorization "
                                     "header in the format 'Bearer API_KEY'."));
  }
  auto verifier = keys_->GetApiKey(ctx, *token);
  if (!verifier.ok()) return verifier.error();
  const keys::KeyVerifier& v = **verifier;
  auto p = std::make_shared<principal::Principal>();
  p->Version = "v1";
  p->Subject.ID = v.Key.ID;
  // A name that is null and one that is set but empty both become "api key", so the subject name
  // is never blank.
  p->Subject.Name = v.Key.Name.Valid && !v.Key.Name.V.empty() ? v.Key.Name.V : "api key";
  p->Subject.Type = "apikey";
  p->Type = "API_KEY";
  p->Source = std::make_shared<principal::KeySource>(v.Key.ID, v.Permissions);
  // This is the workspace the key acts for, which can differ from the one that owns it.
  p->WorkspaceID = v.AuthorizedWorkspaceID;
  p->Permissions = rbac::PermissionSet(v.Permissions);
  return auth::PrincipalPtr(std::move(p));
}

std::shared_ptr<Resolver> NewResolver(keys::KeyService& keys) {
  return std::make_shared<Resolver>(keys);
}

}  // namespace velto::api_key
