// Package keys: verification of API keys.
//
// The key service hashes a bearer token, finds the key by its hash through the
// verification-key cache (on a miss, through the key query on the read replica, retried on
// transient failures), decides the key's status from the key row and its workspaces, and
// turns every status other than VALID into a coded error.
//
//   keys::KeyService& svc = ...;                       // keys::New at start-up
//   auto verifier = svc.GetApiKey(ctx, token);        // the request's bearer token
//   if (!verifier.ok()) return verifier.error();      // 401/403/404 by its code
//   UseWorkspace((*verifier)->AuthorizedWorkspaceID);
//
// No record of this path (log line, span attribute, error text) carries the presented key
// or its hash.
//
// Thread-safe: the service holds no mutable state of its own; a verifier belongs to one
// request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/keys/db/cached_key.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/cache/cache.h"
#include "pkg/mysql/mysql.h"
#include "pkg/rbac/rbac.h"

namespace velto::ratelimit {
class Service;
}

namespace velto::keys {

using KeyCache = cache::Cache<std::string, db::CachedKey>;

// The outcome of a verification.
enum class KeyStatus {
  kValid,
  kNotFound,
  kDisabled,
  kExpired,
  kWorkspaceDisabled,
  kWorkspaceNotFound,
  kInsufficientPermissions,
  kForbidden,
};

// "VALID", "NOT_FOUND", "DISABLED", "EXPIRED", "WORKSPACE_DISABLED", "WORKSPACE_NOT_FOUND",
// "INSUFFICIENT_PERMISSIONS", "FORBIDDEN".
std::string_view KeyStatusName(KeyStatus status);

// Adjusts a verification; may fail. The only setting is the permission query to check.
struct VerifyConfig {
  std::optional<rbac::PermissionQuery> permissions;
};
using VerifyOption = std::function<Error(VerifyConfig&)>;
VerifyOption WithPermissions(rbac::PermissionQuery query);

// The verification of one key for one request.
class KeyVerifier {
 public:
  db::FindKeyForVerificationRow Key;
  std::vector<std::string> Roles;  // not filled
  std::vector<std::string> Permissions;
  KeyStatus Status = KeyStatus::kNotFound;
  std::string AuthorizedWorkspaceID;

  // Nil for VALID; a coded error for every other status.
  [[nodiscard]] Error ToFault() const;
  // For a valid key, applies the options and checks the permission query they set; a
  // denial turns the status into INSUFFICIENT_PERMISSIONS. Other statuses are left alone.
  [[nodiscard]] Error Verify(const Context& ctx, const std::vector<VerifyOption>& options);
  // Verify, then ToFault.
  [[nodiscard]] Error VerifyApiKey(const Context& ctx, const std::vector<VerifyOption>& options);
  // Whether some permission starts with "<resourceType>." and ends with ".<action>".
  bool HasAnyPermission(std::string_view resourceType, std::string_view action) const;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& tags() const { return tags_; }
  const std::string& region() const { return region_; }

 private:
  friend class Service;
  std::string message_;
  std::vector<std::string> tags_;
  std::string region_;
  const rbac::RBAC* rbac_ = nullptr;
};

class KeyService {
 public:
  virtual ~KeyService() = default;
  // Verifies the key whose hash is `sha256Hash`. Fails only when the key could not be
  // loaded; a key that is absent or unusable gives a verifier with that status.
  [[nodiscard]] virtual Result<std::unique_ptr<KeyVerifier>> Get(const Context& ctx,
                                                                 std::string_view sha256Hash) = 0;
  // Verifies a request's bearer token (the caller has taken it from the header): a valid root
  // key that acts for a workspace, or an error whose code decides the answer.
  [[nodiscard]] virtual Result<std::unique_ptr<KeyVerifier>> GetApiKey(const Context& ctx,
                                                                       std::string_view token) = 0;
};

struct Config {
  mysql::MySQL* DB = nullptr;                 // must outlive the service
  ratelimit::Service* RateLimiter = nullptr;  // no implementation in this system
  const rbac::RBAC* RBAC = nullptr;           // must outlive the service
  std::string Region;
  ::velto::keys::KeyCache* KeyCache = nullptr;  // must outlive the service
  // The key statement's catalogue; a test hands in a fake that answers without a database.
  const db::Querier* Queries = &db::Query;  // must outlive the service
};

[[nodiscard]] Result<std::unique_ptr<KeyService>> New(Config config);

}  // namespace velto::keys
