// Permission queries: what a route needs, as a tree of "and" and "or" nodes over permission
// strings, evaluated against what a caller was granted.
//
//   auto query = rbac::Or({
//       rbac::T({"project", "*", "create_deployment"}),
//       rbac::T({"project", projectID, "create_deployment"}),
//   });
//   rbac::PermissionSet granted = principal.Permissions;   // built once per caller
//   if (Error err = rbac::Check(query, granted)) return err;   // coded, answered 403
//
// A permission string is a resource type, a resource id and an action joined by "." and is
// compared as an exact, case-sensitive string: a "*" inside a granted plain permission has
// no wildcard meaning. A leaf built by `URNLeaf` is additionally matched against granted
// permissions written as URN permissions ("velto:v1:ws_1:project/**#deploy", see
// `ParseVeltoPermission`), with the wildcard covering of pkg/urn.
//
// Evaluation never copies a permission string and never allocates while it walks the
// tree: exact lookups go through `PermissionSet`'s hash index (or a linear scan of a plain
// list), URN permissions are parsed into views. Only a denial allocates, to write its text.
//
// Thread-safety: every function is thread-safe; `PermissionQuery` and `PermissionSet` are
// immutable values once built and may be read from any number of threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/urn/urn.h"

namespace velto::rbac {

using QueryOperator = std::string;
using ResourceType = std::string;
using ActionType = std::string;

inline constexpr std::string_view kOperatorAnd = "and";
inline constexpr std::string_view kOperatorOr = "or";

// One node of a permission query. A node with a non-empty `Value` is a leaf, whatever its
// operation and children; otherwise `Operation` is "and" or "or" over `Children`. Any other
// shape is a programming fault that evaluation reports as an error (never as a grant).
class PermissionQuery {
 public:
  PermissionQuery() = default;
  // The record form: `PermissionQuery{"and", "", {a, b}}` is an "and" of a and b.
  PermissionQuery(QueryOperator operation, std::string value,
                  std::vector<PermissionQuery> children = {})
      : Operation(std::move(operation)), Value(std::move(value)), Children(std::move(children)) {}

  QueryOperator Operation;  // "and", "or", or empty for a leaf
  std::string Value;        // the permission of a leaf
  std::vector<PermissionQuery> Children;

  // True for leaves that are also matched as URN permissions (see URNLeaf).
  bool MatchesURN() const { return matchURN_; }

  friend bool operator==(const PermissionQuery&, const PermissionQuery&) = default;

 private:
  friend PermissionQuery URNLeaf(std::string permission);
  bool matchURN_ = false;
};

// A permission as its three parts; its string is "<type>.<id>.<action>".
struct Tuple {
  rbac::ResourceType ResourceType;
  std::string ResourceID;
  ActionType Action;

  std::string String() const;
};

// A leaf for the tuple's permission string (exact matching).
PermissionQuery T(const Tuple& tuple);
// A node satisfied when any child is: Or(a, b) or Or({a, b}).
PermissionQuery Or(std::vector<PermissionQuery> children);
template <class... Q>
requires(std::convertible_to<Q, PermissionQuery>&&...) PermissionQuery Or(Q&&... children) {
  return Or(std::vector<PermissionQuery>{PermissionQuery(std::forward<Q>(children))...});
}
// A leaf whose permission is a URN permission; besides the exact string it is satisfied by
// any granted URN permission whose action is "*" or equal and whose URN covers it. A leaf
// whose own permission does not parse is denied.
PermissionQuery URNLeaf(std::string permission);

// The JSON form: {"operation":..,"value":..,"children":[..]}, each member left out when
// empty; the URN flag is not part of it.
std::string ToJSON(const PermissionQuery& query);

// The permissions granted to one caller: the list in the order granted, plus a hash index
// for exact lookups without allocation. Build it once per caller; it converts implicitly
// from a list, so it can stand wherever a list of permissions is expected.
class PermissionSet {
 public:
  // Up to this many permissions a lookup compares each instead of hashing.
  static constexpr size_t kLinearScanLimit = 8;

  PermissionSet() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a list of permissions is a set.
  PermissionSet(std::vector<std::string> permissions);
  PermissionSet(std::initializer_list<std::string> permissions)
      : PermissionSet(std::vector<std::string>(permissions)) {}

  // Exact, case-sensitive membership. Small sets compare directly: cheaper than hashing.
  bool Contains(std::string_view permission) const {
    if (list_.size() <= kLinearScanLimit) {
      for (const auto& p : list_) {
        if (p == permission) return true;
      }
      return false;
    }
    return index_.contains(permission);
  }

  // The list as granted (order and duplicates kept).
  const std::vector<std::string>& list() const { return list_; }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  const std::string& operator[](size_t i) const { return list_[i]; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> list_;
  std::unordered_set<std::string, Hash, std::equal_to<>> index_;
};

// The outcome of an evaluation: `Valid`, or denied with the text of `Message`.
struct EvaluationResult {
  bool Valid = false;
  std::string Message;
};

// The evaluator. It holds no state.
class RBAC {
 public:
  // Evaluates `query`; a malformed node is an error (code unexpected_error), a denial is
  // a result with `Valid` false and its text.
  Result<EvaluationResult> EvaluatePermissions(const PermissionQuery& query,
                                               const PermissionSet& granted) const;
  // The same over a plain list (a linear scan per leaf; prefer a PermissionSet).
  Result<EvaluationResult> EvaluatePermissions(const PermissionQuery& query,
                                               std::span<const std::string> granted) const;
};

// Nil when `query` is satisfied. A denial is an error with the code
// "err:velto:authentication:insufficient_permissions" whose internal and public messages
// are the denial text; an evaluation error is returned unchanged.
Error Check(const PermissionQuery& query, const PermissionSet& granted);
Error Check(const PermissionQuery& query, std::span<const std::string> granted);

// A permission written as a URN, "#" and an action.
struct VeltoPermission {
  urn::V1 Resource;
  ActionType Action;
};

// The sentinel every URN-permission parse error wraps ("invalid urn permission").
const Error& ErrInvalidURNPermission();

// Parses "<urn>#<action>". The action is "*" or a non-empty name without ":", "#", "/" or
// "*" that neither starts nor ends with "_"; the action "*" is allowed only on the global
// resource pattern "**". A malformed URN gives an error that wraps both
// ErrInvalidURNPermission() and urn::ErrInvalidResourceName().
Result<VeltoPermission> ParseVeltoPermission(std::string_view text);

}  // namespace velto::rbac
