/*
 * Turns a token, or the hash of one, into a verifier that says whether the key may be used.
 * GetApiKey hashes the token and calls Get, which asks the key cache; the cache calls Load when it
 * needs the row, and Load queries the read replica and decodes the permissions. The status is then
 * settled from the row by a chain of checks in which the first match wins. Verify may afterwards
 * lower a valid status to insufficient permissions, and ToFault turns the status into a coded
 * error. An unusable key is therefore a verifier with a status from Get, but an error from
 * GetApiKey.
 */
#include "internal/services/keys/keys.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "internal/services/caches/caches.h"
#include "internal/services/ratelimit/metrics/metrics.h"
#include "pkg/assert/assert.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/hash/hash.h"
#include "pkg/json/json.h"
#include "pkg/logger/logger.h"
#include "pkg/otel/tracing/tracing.h"

namespace velto::keys {
namespace {

// Used for both refusals in getApiKey: a key whose status is not valid, and a valid key that acts
// for no workspace.
constexpr std::string_view kInvalidApiKey = "The provided api key is invalid.";

// How the logger writes a value logged without a key.
constexpr const char* kNoKey = "!BADKEY";

// In whole seconds, never through the clock's nanoseconds: an expiry may lie in any year a
// DATETIME holds (1000 to 9999), beyond what int64 nanoseconds since 1970 reach.
std::string FormatExpiry(const mysql::TimePoint& t) {
  // floor rounds towards the past, also before 1970: -5 microseconds becomes second -1, printed as
  // 1969-12-31T23:59:59Z. A plain cast would cut it to 0 and print 1970.
  const auto tt = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so several requests can format at once; gmtime shares
  // one static buffer.
  gmtime_r(&tt, &tm);
  char buf[32];
  // A four-digit year gives 20 characters and the terminator, well within the buffer.
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The digits are what the "cache hit" log line shows: 0 for a known absence, 1 for a hit, 2 for a
// miss.
std::string CacheHitName(cache::CacheHit hit) {
  switch (hit) {
    case cache::CacheHit::kNull:
      return "0";
    case cache::CacheHit::kHit:
      return "1";
    case cache::CacheHit::kMiss:
      return "2";
  }
  return "?";
}

template <class T>
std::string NullText(const mysql::Null<T>& v) {
  // Keeps an absent value apart from an empty text in the log.
  if (!v.Valid) return "<nil>";
  if constexpr (std::is_same_v<T, std::string>) {
    return v.V;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.V ? "true" : "false";
  } else if constexpr (std::is_same_v<T, mysql::TimePoint>) {
    return FormatExpiry(v.V);
  } else {
    return std::to_string(v.V);
  }
}

// The verifier as one log value: the key row, the permissions, the status, the authorized
// workspace and the status message. Never the hash, which the row does not carry.
std::string VerifierText(const KeyVerifier& v) {
  const auto& k = v.Key;
  std::string perms;
  // Joined by single spaces, so the permissions a and b print as [a b].
  for (size_t i = 0; i < v.Permissions.size(); ++i) {
    if (i) perms += ' ';
    perms += v.Permissions[i];
  }
  return "{Key:{ID:" + k.ID + " WorkspaceID:" + k.WorkspaceID +
         " ForWorkspaceID:" + NullText(k.ForWorkspaceID) + " Name:" + NullText(k.Name) +
         " Expires:" + NullText(k.Expires) + " DeletedAtM:" + NullText(k.DeletedAtM) +
         " Enabled:" + (k.Enabled ? "true" : "false") +
         " WorkspaceEnabled:" + NullText(k.WorkspaceEnabled) +
         " ForWorkspaceEnabled:" + NullText(k.ForWorkspaceEnabled) + "} Permissions:[" + perms +
         "] Status:" + std::string(KeyStatusName(v.Status)) +
         " AuthorizedWorkspaceID:" + v.AuthorizedWorkspaceID + " message:" + v.message() + "}";
}

// The key's permissions column, decoded. NULL or empty gives no list.
Result<std::optional<std::vector<std::string>>> DecodePermissions(const mysql::RawJSON& raw) {
  if (!raw.bytes || raw.bytes->empty()) return std::optional<std::vector<std::string>>();
  auto parsed = json::Parse(*raw.bytes);
  if (!parsed.ok()) return parsed.error();
  // A JSON null counts as no list, like SQL NULL. An empty array differs here, giving a list that
  // is present and empty, but Load treats both alike.
  if (parsed->is_null()) return std::optional<std::vector<std::string>>();
  if (!parsed->is_array()) return errors::New("permissions: expected a JSON array of strings");
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& p : *parsed) {
    // One element of another type fails the whole column: ["a", 1] is an error and not the list
    // ["a"], so a key is not loaded with part of its permissions.
    if (!p.is_string()) return errors::New("permissions: expected a JSON array of strings");
    out.push_back(p.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a status is added.
std::string_view KeyStatusName(KeyStatus status) {
  switch (status) {
    case KeyStatus::kValid:
      return "VALID";
    case KeyStatus::kNotFound:
      return "NOT_FOUND";
    case KeyStatus::kDisabled:
      return "DISABLED";
    case KeyStatus::kExpired:
      return "EXPIRED";
    case KeyStatus::kWorkspaceDisabled:
      return "WORKSPACE_DISABLED";
    case KeyStatus::kWorkspaceNotFound:
      return "WORKSPACE_NOT_FOUND";
    case KeyStatus::kInsufficientPermissions:
      return "INSUFFICIENT_PERMISSIONS";
    case KeyStatus::kForbidden:
      return "FORBIDDEN";
  }
  return "UNKNOWN";
}

VerifyOption WithPermissions(rbac::PermissionQuery query) {
  // The closure keeps its own query and copies it out on each call, so one option can serve
  // several verifications. When two such options are given, the later one wins.
  return [query = std::move(query)](VerifyConfig& config) {
    config.permissions = query;
    return Error();
  };
}

// Each fault carries an internal text and a public one. Some statuses put message_ into both,
// others keep it internal or drop it, so a change to message_ may reach the caller.
Error KeyVerifier::ToFault() const {
  // Status is a public field and can be set without a message, in which case the fallback text
  // stands in.
  auto orElse = [&](std::string_view fallback) {
    return message_.empty() ? std::string(fallback) : message_;
  };
  switch (Status) {
    case KeyStatus::kValid:
      return Error();
    // Shares its code with kForbidden; the message, with the expiry time when get has set it, is
    // what tells the two apart.
    case KeyStatus::kExpired: {
      std::string m = orElse("the key has expired");
      return fault::New("key has expired", fault::Code(codes::Auth.Authorization.Forbidden.URN()),
                        fault::Internal(m), fault::Public(m));
    }
    // The stored message goes to the internal text alone; the caller sees a fixed sentence.
    case KeyStatus::kDisabled:
      return fault::New("key is disabled", fault::Code(codes::Auth.Authorization.KeyDisabled.URN()),
                        fault::Internal(orElse("the key is disabled")),
                        fault::Public("The key is disabled."));
    case KeyStatus::kForbidden: {
      std::string m = orElse("Forbidden");
      return fault::New("forbidden", fault::Code(codes::Auth.Authorization.Forbidden.URN()),
                        fault::Internal(m), fault::Public(m));
    }
    // Ignores message_, so a deleted key, whose message is "key is deleted", gives the same error
    // as one that does not exist.
    case KeyStatus::kNotFound:
      return fault::New("key does not exist",
                        fault::Code(codes::Auth.Authentication.KeyNotFound.URN()),
                        fault::Internal("key does not exist"),
                        fault::Public("We could not find the requested key."));
    case KeyStatus::kWorkspaceDisabled:
      return fault::New(
          "workspace is disabled", fault::Code(codes::Auth.Authorization.WorkspaceDisabled.URN()),
          fault::Internal("workspace disabled"), fault::Public("The workspace is disabled."));
    case KeyStatus::kWorkspaceNotFound:
      return fault::New("workspace not found", fault::Code(codes::Data.Workspace.NotFound.URN()),
                        fault::Internal("workspace not found"),
                        fault::Public("The requested workspace does not exist."));
    case KeyStatus::kInsufficientPermissions: {
      std::string m = orElse("Insufficient permissions to access this resource.");
      return fault::New("insufficient permissions",
                        fault::Code(codes::Auth.Authorization.InsufficientPermissions.URN()),
                        fault::Internal(m), fault::Public(m));
    }
  }
  // Reached when Status holds a value outside the enumeration. It has to be an error, since an
  // empty one means the key is valid.
  return fault::New("key verification failed",
                    fault::Code(codes::Auth.Authorization.Forbidden.URN()),
                    fault::Internal("key verification failed with unknown status"),
                    fault::Public("Key verification failed."));
}

// An empty Error does not mean that access is granted: a key that was already unusable and a
// permission denial both return one. The outcome is in Status, which VerifyApiKey turns into an
// error.
Error KeyVerifier::Verify(const Context& ctx, const std::vector<VerifyOption>& options) {
  if (Status != KeyStatus::kValid) return Error();
  VerifyConfig config;
  for (const auto& option : options) {
    if (Error err = option(config)) return err;
  }
  if (!config.permissions) return Error();
  auto [sctx, span] = tracing::Start(ctx, "verify.withPermissions");
  // Stands in when the service was configured without an evaluator, which New allows. It is
  // declared outside the expression because `evaluator` may refer to it.
  rbac::RBAC fallback;
  const rbac::RBAC& evaluator = rbac_ ? *rbac_ : fallback;
  auto result =
      evaluator.EvaluatePermissions(*config.permissions, rbac::PermissionSet(Permissions));
  span.End();
  // A failed evaluation is not a denial: Status still reads kValid, so callers must check the
  // returned error first.
  if (!result.ok()) return result.error();
  if (!result->Valid) {
    Status = KeyStatus::kInsufficientPermissions;
    // ToFault passes this text on to the caller as well as to the internal record.
    message_ = result->Message;
  }
  return Error();
}

Error KeyVerifier::VerifyApiKey(const Context& ctx, const std::vector<VerifyOption>& options) {
  // Verify has to run first, as it may change the Status that ToFault reads.
  if (Error err = Verify(ctx, options)) return err;
  return ToFault();
}

// Both dots are part of the match. With "project" and "read_deployment",
// "project.*.read_deployment" matches, while "projects.*.read_deployment" fails because an s
// stands where the dot should be. One dot may serve both ends, so "project.read" matches "project"
// and "read".
bool KeyVerifier::HasAnyPermission(std::string_view resourceType, std::string_view action) const {
  for (const auto& p : Permissions) {
    std::string_view s = p;
    // The strict size comparison keeps the index of the dot inside the string; the suffix test
    // does the same.
    bool prefix = s.size() > resourceType.size() &&
                  s.substr(0, resourceType.size()) == resourceType && s[resourceType.size()] == '.';
    bool suffix = s.size() > action.size() && s.substr(s.size() - action.size()) == action &&
                  s[s.size() - action.size() - 1] == '.';
    if (prefix && suffix) return true;
  }
  return false;
}

// The public methods open a span and hand its context to the private ones, which do the work, so
// spans started further down nest under it.
class Service final : public KeyService {
 public:
  // Dereferences DB and Queries at once, so both must be checked for null beforehand, as New does.
  explicit Service(Config config)
      : config_(std::move(config)), db_(*config_.DB), queries_(*config_.Queries) {}

  Result<std::unique_ptr<KeyVerifier>> Get(const Context& ctx,
                                           std::string_view sha256Hash) override {
    auto [sctx, span] = tracing::Start(ctx, "keys.Get");
    // Ends the span on whichever path the call returns.
    tracing::EndOnExit end(span);
    return get(sctx, sha256Hash);
  }

  Result<std::unique_ptr<KeyVerifier>> GetApiKey(const Context& ctx,
                                                 std::string_view token) override {
    auto [sctx, span] = tracing::Start(ctx, "keys.getApiKey");
    tracing::EndOnExit end(span);
    return getApiKey(sctx, token);
  }

 private:
  Result<std::unique_ptr<KeyVerifier>> get(const Context& ctx, std::string_view sha256Hash) {
    // Taken before the lookup, so a key that expires while a slow load is running still counts as
    // valid for this request.
    auto now = std::chrono::system_clock::now();
    // Refused before the cache is asked, so no entry is looked up or stored under an empty hash.
    if (Error err = assert::NotEmpty(sha256Hash)) {
      return fault::Wrap(err, fault::Internal("sha256Hash is empty"));
    }
    std::string hashKey(sha256Hash);
    // The loader owns a copy of the hash and uses the context it is handed, not this call's, since
    // a stale-while-revalidate cache may refresh an entry after the caller has its answer.
    auto lookup = config_.KeyCache->SWR(
        ctx, hashKey, [this, hashKey](const Context& c) { return Load(c, hashKey); },
        caches::DefaultFindFirstOp);
    logger::Info("cache hit", logger::Attr{kNoKey, CacheHitName(lookup.hit)});

    auto verifier = std::make_unique<KeyVerifier>();
    verifier->region_ = config_.Region;
    if (lookup.err) {
      // A missing row is an answer about the key and becomes a status. Other errors fail the call,
      // so that an outage is not reported as an unknown key.
      if (mysql::IsNotFound(lookup.err)) {
        verifier->Status = KeyStatus::kNotFound;
        verifier->message_ = "key does not exist";
        return verifier;
      }
      return fault::Wrap(lookup.err, fault::Internal("unable to load key"),
                         fault::Public("We could not load the requested key."));
    }
    // An empty handle must stop here too: its row is all defaults, and the absent workspace flag
    // would make it look like a disabled workspace further down.
    if (lookup.hit == cache::CacheHit::kNull || !lookup.value) {
      verifier->Status = KeyStatus::kNotFound;
      verifier->message_ = "key does not exist";
      return verifier;
    }
    // The row is unpacked from the cache's compact form once; every status below reads this
    // copy, which the verifier keeps.
    verifier->Key = lookup.value.Row();
    const auto& row = verifier->Key;
    // The key names a workspace to act for, but the row has no enabled flag for it, which is taken
    // to mean that this workspace does not exist.
    if (row.ForWorkspaceID.Valid && !row.ForWorkspaceEnabled.Valid) {
      // `row` refers to Key, so this empties it as well; its old values cannot be read after this
      // line.
      verifier->Key = db::FindKeyForVerificationRow();
      verifier->Status = KeyStatus::kWorkspaceNotFound;
      verifier->message_ = "workspace not found";
      return verifier;
    }
    // An absent flag counts as disabled, so a key whose own workspace is unknown is not let
    // through.
    if (!row.WorkspaceEnabled.Valid || !row.WorkspaceEnabled.V) {
      verifier->Status = KeyStatus::kWorkspaceDisabled;
      verifier->message_ = "workspace is disabled";
      verifier->AuthorizedWorkspaceID = row.WorkspaceID;
      verifier->rbac_ = config_.RBAC;
      return verifier;
    }
    // The workspace that owns the key. getApiKey replaces it with the one the key acts for.
    verifier->AuthorizedWorkspaceID = row.WorkspaceID;
    verifier->Permissions = lookup.value.Permissions();
    verifier->rbac_ = config_.RBAC;
    // The order decides what is reported when several apply: a key that is deleted, disabled and
    // expired is reported as not found.
    if (row.DeletedAtM.Valid) {
      verifier->Status = KeyStatus::kNotFound;
      verifier->message_ = "key is deleted";
    } else if (!row.Enabled) {
      verifier->Status = KeyStatus::kDisabled;
      verifier->message_ = "key is disabled";
    } else if (row.Expires.Valid &&
               // In the expiry's own microseconds, as a far year overflows the clock's
               // nanoseconds; `now` rounded up passes an expiry exactly when it does itself.
               std::chrono::ceil<std::chrono::microseconds>(now) > row.Expires.V) {
      // The expiry instant itself is still valid. With an expiry at 1000 microseconds, a clock at
      // 1000.4 rounds up to 1001 and the key has expired; rounding down would give 1000 and let it
      // pass.
      verifier->Status = KeyStatus::kExpired;
      verifier->message_ = "the key has expired on " + FormatExpiry(row.Expires.V);
    } else {
      verifier->Status = KeyStatus::kValid;
    }
    return verifier;
  }

  Result<db::CachedKey> Load(const Context& ctx, const std::string& hash) {
    logger::Info("SWR cache miss -> querying database");
    // The lambda runs once per attempt, so a retried query logs a start and a result each time.
    auto row = mysql::WithRetryContext<db::FindKeyForVerificationRow>(ctx, [&] {
      logger::Info("db query FindKeyForVerification start");
      auto r = queries_.FindKeyForVerification(ctx, db_.RO(), hash);
      if (!r.ok()) {
        logger::Warn("db query FindKeyForVerification failed: " + r.error().Text());
      } else {
        logger::Info("db query FindKeyForVerification success, key_id: " + r->ID);
      }
      return r;
    });
    if (!row.ok()) {
      logger::Warn("mysql.WithRetryContext failed: " + row.error().Text());
      // Passed on unwrapped, for get to tell a missing row from a failed query.
      return row.error();
    }
    logger::Info("db row loaded, key_id: " + row->ID);
    auto permissions = DecodePermissions(row->Permissions);
    // Permissions that cannot be decoded fail the load instead of becoming an empty list, so no
    // key with wrong permissions is built for the cache.
    if (!permissions.ok()) {
      logger::Error(permissions.error().Text(),
                    logger::Attr{kNoKey, std::string("permission failed to unmarshal")});
      return fault::Wrap(permissions.error(), fault::Internal("failed to unmarshal permissions"));
    }
    // The cache keeps the decoded list, not the raw column.
    std::vector<std::string> decoded;
    // No list and an empty list both end as an empty vector, which grants nothing.
    if (!permissions->has_value()) {
      logger::Info("permissions nil -> defaulting to empty slice");
    } else {
      // The first star opens the Result and the second the optional; the list is then moved out,
      // not copied.
      decoded = std::move(**permissions);
    }
    logger::Info("permissions parsed");
    return db::CachedKey(*row, decoded);
  }

  Result<std::unique_ptr<KeyVerifier>> getApiKey(const Context& ctx, std::string_view token) {
    // From here on the token is represented by its hash; the token itself goes no further.
    auto verifier = Get(ctx, hash::Sha256(token));
    // A load failure says nothing about the key, so it is returned without the invalid-key text.
    if (!verifier.ok()) return verifier.error();
    KeyVerifier& v = **verifier;
    // Logged before the workspace is switched below, so the line shows the key's own workspace as
    // the authorized one.
    logger::Info("KEY", logger::Attr{kNoKey, VerifierText(v)});
    if (v.Status == KeyStatus::kValid && v.Key.ForWorkspaceID.Valid) {
      // A key owned by ws_root that acts for ws_target is authorized for ws_target.
      v.AuthorizedWorkspaceID = v.Key.ForWorkspaceID.V;
      logger::Set(ctx, logger::Group("auth", "workspace_id", v.AuthorizedWorkspaceID, "root_key_id",
                                     v.Key.ID));
      return verifier;
    }
    // Has to come before ToFault, which returns no error for a valid key and would leave nothing
    // to wrap.
    if (v.Status == KeyStatus::kValid) {
      return fault::New("not a api key",
                        fault::Code(codes::URN("err:velto:authentication:key_not_found")),
                        fault::Internal("key does not have ForWorkspaceID set - not a api key"),
                        fault::Public(std::string(kInvalidApiKey)));
    }
    // ToFault supplies the code that matches the status, and the wrapping adds the general public
    // text.
    return fault::Wrap(v.ToFault(), fault::Internal("invalid api key"),
                       fault::Public(std::string(kInvalidApiKey)));
  }

  // Must stay declared before db_ and queries_: members are initialized in declaration order, and
  // both are built from this one.
  Config config_;
  db::Database db_;
  const db::Querier& queries_;
};

// The checks run before the service is built, because its constructor dereferences these pointers.
// RBAC may be null, as Verify then uses a default evaluator.
Result<std::unique_ptr<KeyService>> New(Config config) {
  if (Error err = assert::All(assert::NotNil(config.DB, "database is required"),
                              assert::NotNil(config.KeyCache, "key cache is required"),
                              assert::NotNil(config.Queries, "queries are required"))) {
    return err;
  }
  // The rate-limit families belong to the default registry from start-up on, whether or not
  // a rate limiter is configured.
  (void)ratelimit::metrics::Families();
  return std::unique_ptr<KeyService>(new Service(std::move(config)));
}

}  // namespace velto::keys
