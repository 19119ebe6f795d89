// Package auth: turns the credentials of a request into the principal stored on its session.
//
//   auto chain = auth::New({std::make_shared<api_key::Resolver>(keyService)});
//   auto p = chain->Authenticate(ctx, session);   // the principal, or a coded error
//
// The chain asks its resolvers in order; the first that finds a principal wins. A principal
// already on the session is returned without asking again.
//
// Thread-safe: the chain and its resolvers hold no mutable state; each call touches only its
// own request's session and wide event.
#pragma once

#include <memory>
#include <vector>

#include "pkg/auth/principal/principal.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace velto::zen {
class Session;
}

namespace velto::auth {

using PrincipalPtr = std::shared_ptr<const principal::Principal>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  [[nodiscard]] virtual Result<PrincipalPtr> Authenticate(const Context& ctx, zen::Session& s) = 0;
};

// One way of finding a principal. Returns a null principal and no error when the request
// carries nothing this resolver understands.
class Resolver {
 public:
  virtual ~Resolver() = default;
  [[nodiscard]] virtual Result<PrincipalPtr> Resolve(const Context& ctx, zen::Session* s) = 0;
};

// The chain of `resolvers`, asked in this order.
std::unique_ptr<Authenticator> New(std::vector<std::shared_ptr<Resolver>> resolvers);

}  // namespace velto::auth
