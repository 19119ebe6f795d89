// Package api_key: the resolver that verifies a root API key with the key service and turns
// it into the request's principal.
//
//   auto resolver = std::make_shared<api_key::Resolver>(keyService);
//
// Only root keys that act for a workspace are accepted; the principal's workspace is that
// workspace. The resolver reads the request's "Authorization" header once and parses the
// bearer token from it; the key service is handed the token alone. A request without the
// header is left to the next resolver; a malformed one is refused with the bearer error
// (missing or malformed) under the key service's public message. Thread-safe.
#pragma once

#include "internal/services/keys/keys.h"
#include "pkg/auth/auth.h"

namespace velto::api_key {

class Resolver final : public auth::Resolver {
 public:
  // `keys` must outlive the resolver.
  explicit Resolver(keys::KeyService& keys) : keys_(&keys) {}
  [[nodiscard]] Result<auth::PrincipalPtr> Resolve(const Context& ctx, zen::Session* s) override;

 private:
  keys::KeyService* keys_;
};

std::shared_ptr<Resolver> NewResolver(keys::KeyService& keys);

}  // namespace velto::api_key
