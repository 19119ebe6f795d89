/*
 * Checks how permission strings made of a URN, a "#" and an action are parsed, and how they decide
 * access. One table pins the parsed parts and the exact error texts; a second sends required and
 * granted strings through EvaluatePermissions. The random test has no expected outcomes written
 * down: it compares the evaluator's verdict with what ParseVeltoPermission and Covers say about
 * the same two strings. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/rbac/rbac.h"
#include "pkg/urn/urn.h"

namespace velto::rbac {
namespace {

// One input with either its expected parts or its expected error. In the failure rows resource and
// action stay empty and are not looked at.
struct ParseCase {
  std::string text;
  std::string resource;  // expected resource path on success
  std::string action;
  std::string error;  // expected error text; empty for success
};

TEST(ParseVeltoPermission, Table) {
  const std::vector<ParseCase> cases = {
      {"velto:v1:ws_1:project/p_1#deploy", "project/p_1", "deploy", ""},
      {"velto:v1:ws_1:project/**#create_deployment", "project/**", "create_deployment", ""},
      {"velto:v1:ws_1:**#*", "**", "*", ""},
      {"velto:v1:ws_1:project/p_1", "", "",
       "invalid urn permission: expected exactly one action separator"},
      {"velto:v1:ws_1:project/p_1#read#write", "", "",
       "invalid urn permission: expected exactly one action separator"},
      {"velto:v2:ws_1:project/p_1#read", "", "",
       R"(invalid urn permission: invalid resource name: version must be "v1")"},
      {"velto:v1:ws_1:project/*/app#read", "", "",
       R"(invalid urn permission: invalid resource name: invalid resource path: specific selectors must not appear below "*")"},
      {"velto:v1:ws_1:project/p_1#", "", "",
       "invalid urn permission: invalid action: must not be empty"},
      {"velto:v1:ws_1:project/p_1#read:all", "", "",
       R"(invalid urn permission: invalid action: must not contain ":", "#", "/", or "*")"},
      {"velto:v1:ws_1:project/p_1#read/all", "", "",
       R"(invalid urn permission: invalid action: must not contain ":", "#", "/", or "*")"},
      {"velto:v1:ws_1:project/p_1#read*", "", "",
       R"(invalid urn permission: invalid action: must not contain ":", "#", "/", or "*")"},
      {"velto:v1:ws_1:project/p_1#_read", "", "",
       R"(invalid urn permission: invalid action: must not start or end with "_")"},
      {"velto:v1:ws_1:project/p_1#read_", "", "",
       R"(invalid urn permission: invalid action: must not start or end with "_")"},
      {"velto:v1:ws_1:project/*#*", "", "",
       R"(invalid urn permission: action wildcard requires the global resource pattern "**")"},
      {"velto:v1:ws_1:project/**#*", "", "",
       R"(invalid urn permission: action wildcard requires the global resource pattern "**")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseVeltoPermission(c.text);
    // An empty error text marks a success row, so the loop picks its branch from the table and
    // needs no separate flag.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      // The workspace is a constant here because each success row uses ws_1; a row with another
      // workspace would need a field of its own.
      EXPECT_EQ(got->Resource.WorkspaceID, "ws_1");
      EXPECT_EQ(got->Resource.Resource, c.resource);
      EXPECT_EQ(got->Action, c.action);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidURNPermission()));
    // Derives from the expected text which part was at fault. The "velto:v2" row contains "invalid
    // resource name", so the error must also match the urn package's sentinel; the "#read:all" row
    // fails on its action, so it must not match. Comparing with urnFault checks both directions.
    bool urnFault = c.error.find("invalid resource name") != std::string::npos;
    EXPECT_EQ(errors::Is(got.error(), urn::ErrInvalidResourceName()), urnFault);
  }
}

// One required permission against a set of grants; valid is the expected verdict.
struct MatchCase {
  std::string required;
  std::vector<std::string> granted;
  bool valid;
};

// A grant matches when its resource pattern covers the required one within the same workspace and
// its action is equal or "*". The false rows mostly break one condition at a time: another action,
// another workspace, another project.
TEST(URNLeaf, MatchesByCovering) {
  const std::vector<MatchCase> cases = {
      {"velto:v1:ws_1:project/p_1#deploy", {"velto:v1:ws_1:project/**#deploy"}, true},
      {"velto:v1:ws_1:project/p_1#deploy", {"velto:v1:ws_1:project/*#deploy"}, true},
      {"velto:v1:ws_1:project/p_1/app/a#deploy", {"velto:v1:ws_1:**#*"}, true},
      {"velto:v1:ws_1:project/p_1#read", {"velto:v1:ws_1:**#*"}, true},
      {"velto:v1:ws_1:project/p_1#deploy", {"velto:v1:ws_1:project/**#read"}, false},
      {"velto:v1:ws_1:project/p_1#deploy", {"velto:v1:ws_2:**#*"}, false},
      {"velto:v1:ws_1:project/p_1#deploy", {"velto:v1:ws_1:project/p_2#deploy"}, false},
      // Refused at parsing, so it never matches.
      {"velto:v1:ws_1:project/p_1#deploy", {"velto:v1:ws_1:project/*#*"}, false},
      // Unparsable grants are skipped, later ones still count.
      {"velto:v1:ws_1:project/p_1#deploy",
       {"project.*.deploy", "velto:v1:ws_1:project/*/x#deploy", "velto:v1:ws_1:project/**#deploy"},
       true},
      // A required permission that does not parse is denied, never granted by a wildcard.
      {"velto:v1:ws_1:project/p_1", {"velto:v1:ws_1:**#*"}, false},
      {"velto:v1:ws_1:project/p_1#", {"velto:v1:ws_1:**#*"}, false},
      // The exact string still grants, whether it parses or not.
      {"velto:v1:ws_1:project/p_1", {"velto:v1:ws_1:project/p_1"}, true},
      {"velto:v1:ws_1:project/p_1#deploy", {}, false},
  };
  RBAC rbac;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required);
    auto got = rbac.EvaluatePermissions(URNLeaf(c.required), PermissionSet(c.granted));
    // A denial is not an error: the call succeeds and the verdict is in Valid. This holds for
    // required strings that do not parse as well.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Valid, c.valid);
    if (!c.valid) {
      // The message quotes the required string as given, even when it does not parse, as with
      // "velto:v1:ws_1:project/p_1#".
      EXPECT_EQ(got->Message, "Missing permission: '" + c.required + "'");
    }
  }
  // Leaves built by T never match as URNs.
  auto plain = rbac.EvaluatePermissions(PermissionQuery({}, "velto:v1:ws_1:project/p_1#deploy"),
                                        PermissionSet{"velto:v1:ws_1:**#*"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->Valid);
}

}  // namespace
}  // namespace velto::rbac

namespace velto::rbac {
namespace {

// Random texts over the characters that matter to the grammar: parsing never crashes, a
// text that parses formats back to itself, and a URN leaf is granted only by an exact
// string or by a grant that parses and covers it.
TEST(ParseVeltoPermission, RandomTextsNeverCrashOrGrantSilently) {
  // The separators ":" and "#" and the wildcard "*" each appear twice among the 20 characters, so
  // each is drawn about one time in ten and texts often come near the grammar.
  const std::string alphabet = "velto:v1ws_#*/*:#ab_";
  // A fixed seed gives the same texts on each run, so a failure can be reproduced. It must not be
  // zero, since the shifts and xors below would then yield zero forever.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto randomText = [&](const std::string& prefix) {
    std::string s = prefix;
    size_t n = next() % 24;
    for (size_t i = 0; i < n; ++i) s += alphabet[next() % alphabet.size()];
    return s;
  };
  // Mostly well-formed permissions, so that covering decides often.
  auto structured = [&] {
    static const char* kSegments[] = {"p", "q", "*", "**", "p_1"};
    static const char* kActions[] = {"read", "deploy", "*", "_x"};
    // Seven values in eight pick workspace w, so most pairs share a workspace and can match, while
    // some differ and must not.
    std::string s = next() % 8 ? "velto:v1:w:" : "velto:v1:v:";
    size_t n = 1 + next() % 4;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) s += '/';
      s += kSegments[next() % 5];
    }
    return s + "#" + kActions[next() % 4];
  };
  RBAC rbac;
  int grantedByCovering = 0;
  for (int i = 0; i < 5000; ++i) {
    // Odd rounds start with a valid prefix so that the text gets past the version check; even
    // rounds start from nothing.
    std::string text = randomText(i % 2 ? "velto:v1:" : "");
    // Without a "#", find returns npos and substr yields the whole text, so the URN parser gets
    // input in either case.
    auto parsed = urn::ParseV1(text.substr(0, text.find('#')));
    if (parsed.ok()) {
      EXPECT_EQ(parsed->String(), text.substr(0, text.find('#')));
    }
    auto permission = ParseVeltoPermission(text);
    if (!permission.ok()) {
      EXPECT_TRUE(errors::Is(permission.error(), ErrInvalidURNPermission()));
    }

    std::string required = structured();
    std::string granted = structured();
    auto got = rbac.EvaluatePermissions(URNLeaf(required), PermissionSet{granted});
    ASSERT_TRUE(got.ok());
    // Equal strings are left out because an exact match grants without parsing. Only grants are
    // cross-checked here; expected denials are covered by the table test.
    if (got->Valid && required != granted) {
      auto want = ParseVeltoPermission(required);
      auto have = ParseVeltoPermission(granted);
      ASSERT_TRUE(want.ok() && have.ok()) << required << " granted by " << granted;
      // The direction matters: the granted pattern must cover the required one. The required side
      // may hold wildcards itself, so patterns are compared with patterns.
      EXPECT_TRUE(have->Resource.Covers(want->Resource));
      EXPECT_TRUE(have->Action == "*" || have->Action == want->Action);
      ++grantedByCovering;
    }
  }
  // Keeps the test from passing emptily: if hardly any random pair were granted by covering, the
  // checks inside the branch would seldom run.
  EXPECT_GT(grantedByCovering, 20) << "the random grants exercise covering: " << grantedByCovering;
}

}  // namespace
}  // namespace velto::rbac
