/*
 * Evaluates permission queries and parses URN permissions. Both public entry points, the evaluator
 * and Check, run the same templated tree walk, which yields only a verdict and a pointer to the
 * deciding node; the text or coded error is written from that pointer afterwards. The templates
 * accept a PermissionSet or a plain list, because they need just Contains and iteration. URN
 * leaves and ParseVeltoPermission share one view parser, so matching and parsing accept the same
 * strings.
 */
#include "pkg/rbac/rbac.h"

#include <string>
#include <utility>

#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/json/json.h"

namespace velto::rbac {
namespace {

constexpr std::string_view kInsufficientPermissions =
    "Insufficient permissions to access this resource.";
constexpr std::string_view kInvalidStructurePublic =
    "The permission query has an invalid structure and cannot be evaluated.";

// Exact lookups over a plain list, for callers that did not build a PermissionSet.
struct ListLookup {
  // Not owned: the caller's list must stay alive while the lookup is in use.
  std::span<const std::string> items;
  bool Contains(std::string_view permission) const {
    for (const auto& item : items) {
      if (item == permission) return true;
    }
    return false;
  }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

// Parses "<urn>#<action>" into views; the failure names the rule that failed.
struct PermissionView {
  // Both members point into the parsed text and are valid only as long as it is.
  urn::V1View resource;
  std::string_view action;
};

enum class PermissionFault {
  kNone,
  kSeparator,
  kURN,
  kActionEmpty,
  kActionChars,
  kActionUnderscore,
  kActionWildcard,
};

PermissionFault ParsePermissionView(std::string_view text, PermissionView& out) {
  size_t hash = text.find('#');
  if (hash == std::string_view::npos) return PermissionFault::kSeparator;
  std::string_view action = text.substr(hash + 1);
  if (action.find('#') != std::string_view::npos) return PermissionFault::kSeparator;
  urn::ParseFailure failure = urn::ParseV1View(text.substr(0, hash), out.resource);
  if (failure.Failed()) return PermissionFault::kURN;
  if (action != urn::kAnySegment) {
    // Must precede the front() and back() calls below, which are undefined on an empty view.
    if (action.empty()) return PermissionFault::kActionEmpty;
    if (action.find_first_of(":#/*") != std::string_view::npos) {
      return PermissionFault::kActionChars;
    }
    if (action.front() == '_' || action.back() == '_') return PermissionFault::kActionUnderscore;
  } else if (out.resource.Resource != urn::kAnyTail) {
    return PermissionFault::kActionWildcard;
  }
  out.action = action;
  return PermissionFault::kNone;
}

// An error that wraps two sentinels at once, so that both `Is` tests hold.
class DoubleWrap final : public ErrorNode {
 public:
  // UnwrapAll hands out both errors, while Text returns only the given message, so the caller
  // composes the full text beforehand.
  DoubleWrap(std::string text, Error first, Error second)
      : text_(std::move(text)), first_(std::move(first)), second_(std::move(second)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> UnwrapAll() const override { return {first_, second_}; }

 private:
  std::string text_;
  Error first_;
  Error second_;
};

// Parses the required permission once, then tries each granted one until the first match. A
// required string that does not parse matches nothing.
template <class Granted>
bool MatchURN(std::string_view required, const Granted& granted) {
  PermissionView want;
  if (ParsePermissionView(required, want) != PermissionFault::kNone) return false;
  for (const std::string& permission : granted) {
    PermissionView have;
    // Plain permissions share the list with URN ones; those that do not parse are skipped, not
    // treated as errors.
    if (ParsePermissionView(permission, have) != PermissionFault::kNone) continue;
    // The wildcard counts on the granted side only: a granted "*" matches "deploy", but a required
    // "*" is met only by a granted "*".
    bool actionOK = have.action == urn::kAnySegment || have.action == want.action;
    if (actionOK && have.resource.Covers(want.resource)) return true;
  }
  return false;
}

// The outcome of walking a query, without any text: where it was decided is enough to
// write the denial afterwards, so nothing is allocated on the way.
struct Outcome {
  enum Kind { kSatisfied, kDenied, kInvalid } kind;
  // Points into the evaluated query, so it must not outlive that query.
  const PermissionQuery* at;  // the denying leaf or "or" node, or the malformed node
};

// Walks the tree depth first, in child order, and passes a deciding child's outcome up unchanged,
// so `at` names the innermost node that settled the result.
template <class Granted>
Outcome Evaluate(const PermissionQuery& query, const Granted& granted) {
  if (!query.Value.empty()) {
    // The exact lookup comes first; a permission granted verbatim needs no URN parsing.
    if (granted.Contains(query.Value)) return {Outcome::kSatisfied, &query};
    if (query.MatchesURN() && MatchURN(query.Value, granted)) {
      return {Outcome::kSatisfied, &query};
    }
    return {Outcome::kDenied, &query};
  }
  if (query.Operation == kOperatorAnd) {
    for (const auto& child : query.Children) {
      Outcome outcome = Evaluate(child, granted);
      // Stops at a denied child as well as at an invalid one; later children are not looked at. An
      // "and" without children falls through to satisfied.
      if (outcome.kind != Outcome::kSatisfied) return outcome;
    }
    return {Outcome::kSatisfied, &query};
  }
  if (query.Operation == kOperatorOr) {
    for (const auto& child : query.Children) {
      Outcome outcome = Evaluate(child, granted);
      // Only a denial moves on to the next child. An invalid child ends the walk even if a later
      // one would be satisfied, so a malformed query is not hidden. Without children the node is
      // denied.
      if (outcome.kind != Outcome::kDenied) return outcome;
    }
    return {Outcome::kDenied, &query};
  }
  return {Outcome::kInvalid, &query};
}

// How a child appears in the list of an "or" denial: a leaf as its quoted permission, a
// nested node as its operation over its children.
void Describe(std::string& out, const PermissionQuery& query) {
  // A node with neither value nor children is written as '' whatever its operation.
  if (!query.Value.empty() || query.Children.empty()) {
    out.append("'").append(query.Value).append("'");
    return;
  }
  out.append(query.Operation).append("(");
  for (size_t i = 0; i < query.Children.size(); ++i) {
    if (i > 0) out.append(", ");
    Describe(out, query.Children[i]);
  }
  out.append(")");
}

// Expects the node of a denied outcome: either a leaf or an "or". The granted list is written only
// for an "or", in its own order and with duplicates.
template <class Granted>
std::string DenialText(const PermissionQuery& at, const Granted& granted) {
  std::string text;
  if (!at.Value.empty()) {
    text.append("Missing permission: '").append(at.Value).append("'");
    return text;
  }
  // One allocation for the usual case: every entry is quoted and separated by ", ".
  size_t reserve = 64;
  // The fixed pieces take 35 + 10 + 1 = 46 bytes and fit in the 64. A nested node has an empty
  // Value and adds only 4 here, so for such queries the string may still have to grow.
  for (const auto& child : at.Children) reserve += child.Value.size() + 4;
  for (const std::string& permission : granted) reserve += permission.size() + 4;
  text.reserve(reserve);
  text.append("Missing one of these permissions: [");
  for (size_t i = 0; i < at.Children.size(); ++i) {
    if (i > 0) text.append(", ");
    Describe(text, at.Children[i]);
  }
  text.append("], have: [");
  bool first = true;
  for (const std::string& permission : granted) {
    if (!first) text.append(", ");
    first = false;
    text.append("'").append(permission).append("'");
  }
  text.append("]");
  return text;
}

// The node's shape goes into the internal message only; the public message is a fixed sentence.
Error InvalidStructure(const PermissionQuery& query) {
  std::string message = "query has invalid structure: operation=" + query.Operation +
                        ", value=" + query.Value +
                        ", children=" + std::to_string(query.Children.size());
  return fault::New(std::move(message), fault::Code(codes::App.Internal.UnexpectedError.URN()),
                    fault::Public(std::string(kInvalidStructurePublic)));
}

// A denial is an ordinary result here; only a malformed query becomes an error.
template <class Granted>
Result<EvaluationResult> EvaluateWith(const PermissionQuery& query, const Granted& granted) {
  Outcome outcome = Evaluate(query, granted);
  switch (outcome.kind) {
    case Outcome::kSatisfied:
      return EvaluationResult{true, {}};
    case Outcome::kDenied:
      return EvaluationResult{false, DenialText(*outcome.at, granted)};
    case Outcome::kInvalid:
      break;
  }
  return InvalidStructure(*outcome.at);
}

// Maps the same outcomes as EvaluateWith onto a single Error, so here a denial is an error too,
// with its own code.
template <class Granted>
Error CheckWith(const PermissionQuery& query, const Granted& granted) {
  Outcome outcome = Evaluate(query, granted);
  if (outcome.kind == Outcome::kSatisfied) return Error();
  if (outcome.kind == Outcome::kInvalid) return InvalidStructure(*outcome.at);
  std::string text = DenialText(*outcome.at, granted);
  if (text.empty()) text = kInsufficientPermissions;
  return fault::New("insufficient permissions",
                    fault::Code(codes::Auth.Authorization.InsufficientPermissions.URN()),
                    fault::Internal(text), fault::Public(text));
}

void WriteQuery(json::Writer& w, const PermissionQuery& query) {
  w.BeginObject();
  if (!query.Operation.empty()) {
    w.Key("operation");
    w.String(query.Operation);
  }
  if (!query.Value.empty()) {
    w.Key("value");
    w.String(query.Value);
  }
  if (!query.Children.empty()) {
    w.Key("children");
    w.BeginArray();
    for (const auto& child : query.Children) WriteQuery(w, child);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

std::string Tuple::String() const {
  std::string out;
  // The 2 is for the dots: "project", "*" and "read" need 7 + 1 + 4 + 2 = 14 bytes.
  out.reserve(ResourceType.size() + ResourceID.size() + Action.size() + 2);
  out.append(ResourceType).append(".").append(ResourceID).append(".").append(Action);
  return out;
}

PermissionQuery T(const Tuple& tuple) { return PermissionQuery({}, tuple.String()); }

PermissionQuery Or(std::vector<PermissionQuery> children) {
  return PermissionQuery(QueryOperator(kOperatorOr), {}, std::move(children));
}

PermissionQuery URNLeaf(std::string permission) {
  PermissionQuery leaf({}, std::move(permission));
  // The public constructors leave this flag false, so without this line the leaf would match by
  // exact string only.
  leaf.matchURN_ = true;
  return leaf;
}

std::string ToJSON(const PermissionQuery& query) {
  json::Writer w;
  WriteQuery(w, query);
  return w.Take();
}

PermissionSet::PermissionSet(std::vector<std::string> permissions) : list_(std::move(permissions)) {
  // Contains chooses between scan and index by the same size test, so the two must change
  // together: 8 entries leave the index empty, 9 fill it. The index holds its own strings, not
  // views into list_, which keeps copied sets independent.
  if (list_.size() > kLinearScanLimit) index_.insert(list_.begin(), list_.end());
}

Result<EvaluationResult> RBAC::EvaluatePermissions(const PermissionQuery& query,
                                                   const PermissionSet& granted) const {
  return EvaluateWith(query, granted);
}

Result<EvaluationResult> RBAC::EvaluatePermissions(const PermissionQuery& query,
                                                   std::span<const std::string> granted) const {
  return EvaluateWith(query, ListLookup{granted});
}

Error Check(const PermissionQuery& query, const PermissionSet& granted) {
  return CheckWith(query, granted);
}

Error Check(const PermissionQuery& query, std::span<const std::string> granted) {
  return CheckWith(query, ListLookup{granted});
}

const Error& ErrInvalidURNPermission() {
  // Created once, on first use, with thread-safe initialisation; every caller gets a reference to
  // the same error.
  static const Error err = errors::New("invalid urn permission");
  return err;
}

// Parses into views first and copies into owned strings only on success, so the result does not
// depend on `text`. Each fault has its own message after the common prefix.
Result<VeltoPermission> ParseVeltoPermission(std::string_view text) {
  PermissionView view;
  PermissionFault fault = ParsePermissionView(text, view);
  std::string message = ErrInvalidURNPermission().Text() + ": ";
  switch (fault) {
    case PermissionFault::kNone:
      return VeltoPermission{
          urn::V1{std::string(view.resource.WorkspaceID), std::string(view.resource.Resource)},
          ActionType(view.action)};
    case PermissionFault::kSeparator:
      message += "expected exactly one action separator";
      break;
    case PermissionFault::kURN: {
      // The view parser gives no error text, so the URN part is parsed again for it. This relies
      // on ParseV1 rejecting what ParseV1View rejected. The "#" is known to exist, because
      // separator faults are found before URN faults.
      Error urnErr = urn::ParseV1(text.substr(0, text.find('#'))).error();
      message += urnErr.Text();
      // The URN error is moved away here, so its text has to be appended before.
      return Error(std::make_shared<DoubleWrap>(std::move(message), ErrInvalidURNPermission(),
                                                std::move(urnErr)));
    }
    case PermissionFault::kActionEmpty:
      message += "invalid action: must not be empty";
      break;
    case PermissionFault::kActionChars:
      message += R"(invalid action: must not contain ":", "#", "/", or "*")";
      break;
    case PermissionFault::kActionUnderscore:
      message += R"(invalid action: must not start or end with "_")";
      break;
    case PermissionFault::kActionWildcard:
      message += R"(action wildcard requires the global resource pattern "**")";
      break;
  }
  // The remaining faults have no second cause and wrap the one sentinel.
  return errors::WrapWithText(ErrInvalidURNPermission(), std::move(message));
}

}  // namespace velto::rbac
