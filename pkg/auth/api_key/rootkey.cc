#include "pkg/auth/api_key/rootkey.h"

#include "pkg/zen/session.h"

namespace velto::api_key {

Result<auth::PrincipalPtr> Resolver::Resolve(const Context& ctx, zen::Session* s) {
  if (s == nullptr || !s->HasRequest() || s->Request().Header.Get("Authorization").empty()) {
    return auth::PrincipalPtr();
  }
  auto verifier = keys_->GetApiKey(ctx, *s);
  if (!verifier.ok()) return verifier.error();
  const keys::KeyVerifier& v = **verifier;
  auto p = std::make_shared<principal::Principal>();
  p->Version = "v1";
  p->Subject.ID = v.Key.ID;
  p->Subject.Name = v.Key.Name.Valid && !v.Key.Name.V.empty() ? v.Key.Name.V : "api key";
  p->Subject.Type = "apikey";
  p->Type = "API_KEY";
  p->Source = std::make_shared<principal::KeySource>(v.Key.ID, v.Permissions);
  p->WorkspaceID = v.AuthorizedWorkspaceID;
  p->Permissions = rbac::PermissionSet(v.Permissions);
  return auth::PrincipalPtr(std::move(p));
}

std::shared_ptr<Resolver> NewResolver(keys::KeyService& keys) {
  return std::make_shared<Resolver>(keys);
}

}  // namespace velto::api_key
