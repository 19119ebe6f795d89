/*
 * Pins down the verdicts, exact denial texts and error codes of permission queries, plus the
 * builders, the JSON form and PermissionSet lookups. Most checks are table-driven: a case holds a
 * query, what was granted and the expected text, and runs through both the PermissionSet and the
 * plain-list overloads, which have to agree. URN leaves appear only for their flag and JSON;
 * matching them against granted URNs is not exercised here.
 */
#include "pkg/rbac/rbac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"

namespace velto::rbac {
namespace {

// Takes any string, unlike T, so the cases can use short names such as "a".
PermissionQuery Leaf(std::string value) { return PermissionQuery({}, std::move(value)); }
PermissionQuery And(std::vector<PermissionQuery> children) {
  return PermissionQuery("and", {}, std::move(children));
}

// Shared by both tables. Its first leaf holds the literal string "project.*.create_deployment",
// which only a grant spelled the same way satisfies.
const PermissionQuery kCreateAnyOrP1 =
    Or(T({"project", "*", "create_deployment"}), T({"project", "p_1", "create_deployment"}));

// One query with its grants and the expected result; `message` stays empty for a satisfied query,
// as the evaluator then returns no text.
struct EvalCase {
  std::string name;
  PermissionQuery query;
  std::vector<std::string> granted;
  bool valid;
  std::string message;  // the denial text when not valid
};

std::vector<EvalCase> EvalCases() {
  // The denial text shows which node decided. For and(a, or(b, c)) with "a" granted, the first
  // leaf passes and the "or" is denied, so the text lists 'b' and 'c' but not 'a'. For or(x,
  // and(a, b)) the outer "or" decides, so the "and" is written out as one entry. The two "xor"
  // nodes without a value would be errors if reached; their cases prove that evaluation stops
  // before them.
  return {
      {"leaf granted",
       T({"project", "p_1", "read_deployment"}),
       {"api.*.read", "project.p_1.read_deployment"},
       true,
       ""},
      {"star in a granted plain permission is no wildcard",
       T({"project", "p_1", "create_deployment"}),
       {"project.*.create_deployment"},
       false,
       "Missing permission: 'project.p_1.create_deployment'"},
      {"case-sensitive",
       Leaf("project.P_1.read"),
       {"project.p_1.read"},
       false,
       "Missing permission: 'project.P_1.read'"},
      {"no prefix or suffix matching",
       Leaf("project.p_1.read"),
       {"project.p_1.read_all", "xproject.p_1.read", "project.p_1.rea"},
       false,
       "Missing permission: 'project.p_1.read'"},
      {"leaf with no permissions", Leaf("a.b.c"), {}, false, "Missing permission: 'a.b.c'"},
      {"or satisfied by the wildcard id",
       kCreateAnyOrP1,
       {"project.*.create_deployment"},
       true,
       ""},
      {"or satisfied by the concrete id",
       kCreateAnyOrP1,
       {"project.p_1.create_deployment"},
       true,
       ""},
      {"or denied names both lists",
       kCreateAnyOrP1,
       {"project.*.read_deployment"},
       false,
       "Missing one of these permissions: ['project.*.create_deployment', "
       "'project.p_1.create_deployment'], have: ['project.*.read_deployment']"},
      {"or denied with no permissions",
       kCreateAnyOrP1,
       {},
       false,
       "Missing one of these permissions: ['project.*.create_deployment', "
       "'project.p_1.create_deployment'], have: []"},
      {"or denied keeps granted order and duplicates",
       Or(Leaf("a")),
       {"z", "b", "z"},
       false,
       "Missing one of these permissions: ['a'], have: ['z', 'b', 'z']"},
      {"empty and is satisfied", And({}), {}, true, ""},
      {"empty or is denied",
       Or(std::vector<PermissionQuery>{}),
       {"a"},
       false,
       "Missing one of these permissions: [], have: ['a']"},
      {"and needs every child", And({Leaf("a"), Leaf("b")}), {"a", "b"}, true, ""},
      {"and reports its first denied child",
       And({Leaf("a"), Leaf("b"), Leaf("c")}),
       {"a"},
       false,
       "Missing permission: 'b'"},
      {"and over a denied or reports the or",
       And({Leaf("a"), Or(Leaf("b"), Leaf("c"))}),
       {"a"},
       false,
       "Missing one of these permissions: ['b', 'c'], have: ['a']"},
      {"or over ands", Or(And({Leaf("a"), Leaf("b")}), And({Leaf("c")})), {"c"}, true, ""},
      {"or over a denied and writes the nested node",
       Or(Leaf("x"), And({Leaf("a"), Leaf("b")})),
       {"a"},
       false,
       "Missing one of these permissions: ['x', and('a', 'b')], have: ['a']"},
      {"a value makes a leaf whatever the operation",
       PermissionQuery("xor", "a", {Leaf("b")}),
       {"a"},
       true,
       ""},
      {"an or stops at its first satisfied child",
       Or(Leaf("a"), PermissionQuery("xor", "", {})),
       {"a"},
       true,
       ""},
      {"an and stops at its first denied child",
       And({Leaf("a"), PermissionQuery("xor", "", {})}),
       {},
       false,
       "Missing permission: 'a'"},
  };
}

TEST(EvaluatePermissions, Table) {
  RBAC rbac;
  for (const auto& c : EvalCases()) {
    SCOPED_TRACE(c.name);
    // The indexed set and the plain list must agree on every case.
    auto indexed = rbac.EvaluatePermissions(c.query, PermissionSet(c.granted));
    // The span is spelled out because a vector converts to either parameter type, which would make
    // the call ambiguous.
    auto listed = rbac.EvaluatePermissions(c.query, std::span<const std::string>(c.granted));
    for (const auto* got : {&indexed, &listed}) {
      // A fatal check, since the lines below dereference the result.
      ASSERT_TRUE(got->ok()) << got->error().Text();
      EXPECT_EQ((*got)->Valid, c.valid);
      EXPECT_EQ((*got)->Message, c.message);
    }
  }
}

// `internal` is the expected internal message, which names the offending node's operation, value
// and child count.
struct InvalidCase {
  std::string name;
  PermissionQuery query;
  std::string internal;
};

// The last case shows how an error travels. "missing" is not granted, so the "or" goes on to its
// second child; there the "and" meets the "not" node, and that node's error comes back through
// both parents. Hence children=1, the count of the "not" node and not of the root.
TEST(EvaluatePermissions, MalformedQueriesAreErrorsNotDenials) {
  const std::vector<InvalidCase> cases = {
      {"unknown operation", PermissionQuery("xor", "", {Leaf("a"), Leaf("b")}),
       "query has invalid structure: operation=xor, value=, children=2"},
      {"empty node", PermissionQuery(),
       "query has invalid structure: operation=, value=, children=0"},
      {"operation case matters", PermissionQuery("AND", "", {}),
       "query has invalid structure: operation=AND, value=, children=0"},
      {"nested below a denied or child",
       Or(Leaf("missing"), And({PermissionQuery("not", "", {Leaf("a")})})),
       "query has invalid structure: operation=not, value=, children=1"},
  };
  RBAC rbac;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rbac.EvaluatePermissions(c.query, PermissionSet{"a", "b"});
    ASSERT_FALSE(got.ok());
    // The plain text and the internal message are the same here, since this error is built without
    // a separate internal part.
    EXPECT_EQ(got.error().Text(), c.internal);
    EXPECT_EQ(fault::InternalMessage(got.error()), c.internal);
    EXPECT_EQ(fault::UserFacingMessage(got.error()),
              "The permission query has an invalid structure and cannot be evaluated.");
    auto code = fault::GetCode(got.error());
    // The code is optional and is dereferenced next, so its absence has to end the test.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, "err:velto:application:unexpected_error");
    // Check passes the same error through: a malformed query never becomes a 403.
    Error checked = Check(c.query, PermissionSet{"a", "b"});
    EXPECT_EQ(fault::GetCode(checked), code);
  }
}

// A case for Check, where the verdict is folded into `text`: empty means that no error is
// expected.
struct DenialCase {
  std::string name;
  PermissionQuery query;
  std::vector<std::string> granted;
  std::string text;  // internal and public message; empty when granted
};

// Runs both Check overloads per case and compares code, public message and internal message.
TEST(Check, DenialIsCodedWithTheExactText) {
  const std::vector<DenialCase> cases = {
      {"granted", kCreateAnyOrP1, {"project.p_1.create_deployment"}, ""},
      {"leaf",
       T({"project", "p_1", "read_deployment"}),
       {"project.*.read_deployment"},
       "Missing permission: 'project.p_1.read_deployment'"},
      {"or",
       kCreateAnyOrP1,
       {"project.*.read_deployment", "api.*.create_key"},
       "Missing one of these permissions: ['project.*.create_deployment', "
       "'project.p_1.create_deployment'], have: ['project.*.read_deployment', "
       "'api.*.create_key']"},
      {"no permissions",
       kCreateAnyOrP1,
       {},
       "Missing one of these permissions: ['project.*.create_deployment', "
       "'project.p_1.create_deployment'], have: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both errors are made before the loop body runs, one from each overload, so each case is
    // checked twice.
    for (Error err : {Check(c.query, PermissionSet(c.granted)),
                      Check(c.query, std::span<const std::string>(c.granted))}) {
      if (c.text.empty()) {
        EXPECT_FALSE(err) << err.Text();
        // Goes on to the other overload's error; the checks below apply to denials only.
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(fault::GetCode(err), "err:velto:authentication:insufficient_permissions");
      // The literal above fixes the code's spelling, and this line ties the catalogue constant to
      // the same string.
      EXPECT_EQ(fault::GetCode(err), codes::Auth.Authorization.InsufficientPermissions.URN());
      EXPECT_EQ(fault::UserFacingMessage(err), c.text);
      // The denial text comes first and the base error's own text follows after ": ", unlike the
      // public message, which is the denial text alone.
      EXPECT_EQ(fault::InternalMessage(err), c.text + ": insufficient permissions");
    }
  }
}

TEST(Builders, ShapesAndJSON) {
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ((Tuple{"project", "*", "create_deployment"}.String()), "project.*.create_deployment");
  PermissionQuery leaf = T({"project", "p_1", "read"});
  EXPECT_EQ(leaf.Operation, "");
  EXPECT_EQ(leaf.Value, "project.p_1.read");
  EXPECT_TRUE(leaf.Children.empty());
  EXPECT_FALSE(leaf.MatchesURN());
  PermissionQuery either = Or(leaf, T({"project", "*", "read"}));
  EXPECT_EQ(either.Operation, "or");
  EXPECT_EQ(either.Value, "");
  ASSERT_EQ(either.Children.size(), 2u);
  EXPECT_FALSE(either.MatchesURN());
  // The braced call picks the vector overload and the other one the variadic template; both have
  // to build the same one-child node. The comparison covers the private URN flag as well.
  EXPECT_EQ(Or({leaf}), Or(leaf));
  EXPECT_TRUE(URNLeaf("velto:v1:ws_1:**#read").MatchesURN());

  EXPECT_EQ(ToJSON(And({either, Leaf("a<b")})),
            R"({"operation":"and","children":[{"operation":"or","children":[)"
            R"({"value":"project.p_1.read"},{"value":"project.*.read"}]},)"
            R"({"value":"a\u003cb"}]})");
  EXPECT_EQ(ToJSON(PermissionQuery()), "{}");
  EXPECT_EQ(ToJSON(URNLeaf("x")), R"({"value":"x"})") << "the URN flag stays out of JSON";
}

TEST(PermissionSet, KeepsTheListAndLooksUpExactly) {
  // Initialised straight from a vector, which exercises the implicit conversion.
  PermissionSet set = std::vector<std::string>{"b.x.y", "a.x.y", "b.x.y"};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.list(), (std::vector<std::string>{"b.x.y", "a.x.y", "b.x.y"}));
  EXPECT_TRUE(set.Contains("a.x.y"));
  EXPECT_FALSE(set.Contains("A.x.y"));
  EXPECT_FALSE(set.Contains(""));
  PermissionSet copy = set;  // copies carry their own index
  // Overwriting the source shows that the copy does not depend on it.
  set = PermissionSet{};
  EXPECT_TRUE(copy.Contains("b.x.y"));
  EXPECT_FALSE(set.Contains("b.x.y"));
  EXPECT_TRUE(set.empty());

  // Beyond the linear-scan limit lookups go through the hash index; same answers below, at
  // and above the limit.
  constexpr size_t kLimit = PermissionSet::kLinearScanLimit;
  // The sizes are 7, 8, 9 and 24: the first two are scanned, the last two go through the index.
  for (size_t n : {kLimit - 1, kLimit, kLimit + 1, 3 * kLimit}) {
    SCOPED_TRACE(n);
    std::vector<std::string> many;
    for (size_t i = 0; i < n; ++i) many.push_back("project.p_" + std::to_string(i) + ".read");
    PermissionSet big(many);
    // Above the limit Contains no longer reads the list, so this copy is only useful if its index
    // was copied too.
    PermissionSet bigCopy = big;
    for (const auto& p : many) {
      EXPECT_TRUE(big.Contains(p)) << p;
      EXPECT_TRUE(bigCopy.Contains(p)) << p;
    }
    // "project.p_1.read" is present at each of these sizes, so both misses come from exact
    // comparison: one differs in case, the other is only a prefix.
    EXPECT_FALSE(big.Contains("project.p_1.Read"));
    EXPECT_FALSE(big.Contains("project.p_1"));
  }
}

}  // namespace
}  // namespace velto::rbac
