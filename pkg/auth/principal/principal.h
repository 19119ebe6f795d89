// The principal: the authenticated caller of one request, as authentication stores it on
// the request's session and as route handlers ask it whether it may act.
//
//   principal::Principal p;
//   p.WorkspaceID = "ws_1";
//   p.Permissions = verifier.permissions;  // indexed once, here
//   if (Error err = p.Authorize(rbac::Or(rbac::T({"project", "*", "create_deployment"}),
//                                        rbac::T({"project", id, "create_deployment"})))) {
//     return err;  // insufficient_permissions, answered 403
//   }
//
// `Permissions` is an rbac::PermissionSet: assigning a list builds its lookup index once,
// so every `Authorize` of the request is a few hash lookups with no copies or allocations
// (only a denial allocates its text).
//
// Thread-safety: a Principal is a value; once built it is immutable by convention and its
// const members may be called from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/rbac/rbac.h"

namespace velto::principal {

// What kind of subject acts ("apikey" for an API key).
using SubjectType = std::string;
// What kind of principal this is ("API_KEY" for an API key).
using Type = std::string;

// Who acts.
struct Subject {
  std::string ID;
  std::string Name;
  SubjectType Type;
};

// Where a principal comes from. Only the kinds of this package implement it.
class Source {
 public:
  virtual ~Source() = default;

 protected:
  Source() = default;

 private:
  virtual void sealed() const = 0;
};

// A principal that an API key produced.
class KeySource final : public Source {
 public:
  KeySource(std::string keyID, std::vector<std::string> permissions)
      : KeyID(std::move(keyID)), Permissions(std::move(permissions)) {}

  std::string KeyID;
  std::vector<std::string> Permissions;

 private:
  void sealed() const override {}
};

struct Principal {
  std::string Version;  // "v1"
  principal::Subject Subject;
  principal::Type Type;
  std::shared_ptr<const principal::Source> Source;  // never null once authenticated
  std::string WorkspaceID;
  rbac::PermissionSet Permissions;

  // Nil when the permissions satisfy `query`; see rbac::Check for the denial and for a
  // malformed query.
  Error Authorize(const rbac::PermissionQuery& query) const {
    return rbac::Check(query, Permissions);
  }
};

}  // namespace velto::principal
