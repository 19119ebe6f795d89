/*
 * Checks parsing and pattern matching of resource URNs with two tables, plus a direct test of the
 * allocation-free parser. The parse table expects either both parts and a round trip back to the
 * same text, or the complete error text. The matching table builds its values directly, without
 * the parser, so it can also hold resources the parser would refuse.
 */
#include "pkg/urn/urn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::urn {
namespace {

struct ParseCase {
  std::string text;
  std::string workspace;  // expected on success
  std::string resource;
  std::string error;  // expected error text; empty for success
};

TEST(ParseV1, Table) {
  const std::vector<ParseCase> cases = {
      {"velto:v1:ws_1:project/p_1", "ws_1", "project/p_1", ""},
      {"velto:v1:ws_1:**", "ws_1", "**", ""},
      {"velto:v1:ws_1:project/*", "ws_1", "project/*", ""},
      {"velto:v1:ws_1:project/*/app/*", "ws_1", "project/*/app/*", ""},
      {"velto:v1:ws_1:project/*/app/**", "ws_1", "project/*/app/**", ""},
      {"velto:v1:ws_1:*/*", "ws_1", "*/*", ""},
      {"velto:v1:WS:Project/P", "WS", "Project/P", ""},
      {"velto:v2:ws_1:project/p_1", "", "", R"(invalid resource name: version must be "v1")"},
      {"acme:v1:ws_1:project/p_1", "", "", R"(invalid resource name: prefix must be "velto")"},
      {"Velto:v1:ws_1:project", "", "", R"(invalid resource name: prefix must be "velto")"},
      {"velto:V1:ws_1:project", "", "", R"(invalid resource name: version must be "v1")"},
      {"velto:v1:ws_1", "", "", "invalid resource name: expected 4 colon-separated fields"},
      {"", "", "", "invalid resource name: expected 4 colon-separated fields"},
      {"velto:v1:", "", "", "invalid resource name: expected 4 colon-separated fields"},
      {"velto:v1::project", "", "",
       "invalid resource name: invalid workspace id: must not be empty"},
      {"velto:v1:ws#1:project", "", "",
       R"(invalid resource name: invalid workspace id: must not contain ":", "#", or "/")"},
      {"velto:v1:ws/1:project", "", "",
       R"(invalid resource name: invalid workspace id: must not contain ":", "#", or "/")"},
      {"velto:v1:ws_1:project:p_1", "", "",
       R"(invalid resource name: invalid resource path: must not contain ":" or "#")"},
      {"velto:v1:ws_1:project#read", "", "",
       R"(invalid resource name: invalid resource path: must not contain ":" or "#")"},
      {"velto:v1:ws_1:", "", "",
       "invalid resource name: invalid resource path: must not contain empty segments"},
      {"velto:v1:ws_1:/project", "", "",
       "invalid resource name: invalid resource path: must not contain empty segments"},
      {"velto:v1:ws_1:project/", "", "",
       "invalid resource name: invalid resource path: must not contain empty segments"},
      {"velto:v1:ws_1:project//p_1", "", "",
       "invalid resource name: invalid resource path: must not contain empty segments"},
      {"velto:v1:ws_1:**/project", "", "",
       R"(invalid resource name: invalid resource path: "**" must be the last segment)"},
      {"velto:v1:ws_1:project/p*", "", "",
       R"(invalid resource name: invalid resource path: "*" must be a whole segment)"},
      {"velto:v1:ws_1:project/***", "", "",
       R"(invalid resource name: invalid resource path: "*" must be a whole segment)"},
      {"velto:v1:ws_1:project/*/app", "", "",
       R"(invalid resource name: invalid resource path: specific selectors must not appear below "*")"},
      {"velto:v1:ws_1:project/*/app/web", "", "",
       R"(invalid resource name: invalid resource path: specific selectors must not appear below "*")"},
      {"velto:v1:ws_1:*/a/b/*", "", "",
       R"(invalid resource name: invalid resource path: specific selectors must not appear below "*")"},
      // The first failing segment decides, not the first rule over all segments.
      {"velto:v1:ws_1:p*/", "", "",
       R"(invalid resource name: invalid resource path: "*" must be a whole segment)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseV1(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the lines below dereference the result. It ends the
      // whole table at the first such failure, and the trace names the case.
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->WorkspaceID, c.workspace);
      EXPECT_EQ(got->Resource, c.resource);
      // This holds because the parser keeps both parts as written: "WS" and "Project/P" are not
      // folded to lower case.
      EXPECT_EQ(got->String(), c.text) << "formatting gives back the parsed text";
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      // The text alone could match without the sentinel being wrapped, so the link callers test
      // for is checked separately.
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidResourceName()));
    }
  }
}

TEST(ParseV1, ViewAgreesWithParse) {
  V1View view;
  // The views point into a string literal, which lives for the whole program, so they are still
  // valid in the checks below.
  EXPECT_FALSE(ParseV1View("velto:v1:ws_1:project/**", view).Failed());
  EXPECT_EQ(view.WorkspaceID, "ws_1");
  EXPECT_EQ(view.Resource, "project/**");
  // "x" is the last segment and lies below "*", so no wildcard can follow it. `view` keeps its
  // earlier contents, as it is written only on success.
  ParseFailure failure = ParseV1View("velto:v1:ws_1:project/*/x", view);
  // Field and reason arrive separately here; ParseV1 is what joins them with the sentinel's text
  // into one message.
  EXPECT_EQ(failure.field, "resource path");
  EXPECT_EQ(failure.reason, R"(specific selectors must not appear below "*")");
}

struct CoverCase {
  V1 pattern;
  V1 target;
  bool covers;
};

TEST(Covers, Table) {
  const std::vector<CoverCase> cases = {
      {{"ws_1", "**"}, {"ws_1", "project/p_1"}, true},
      {{"ws_1", "**"}, {"ws_1", ""}, true},
      {{"ws_1", "**"}, {"ws_1", "project/p_1/app/a_1/x"}, true},
      {{"ws_1", "project/**"}, {"ws_1", "project"}, true},
      {{"ws_1", "project/**"}, {"ws_1", "project/p_1"}, true},
      {{"ws_1", "project/**"}, {"ws_1", "project/p_1/app/a_1"}, true},
      {{"ws_1", "project/**"}, {"ws_1", "projects/p_1"}, false},
      {{"ws_1", "project/**"}, {"ws_1", "app"}, false},
      {{"ws_1", "project/*"}, {"ws_1", "project/p_1"}, true},
      {{"ws_1", "project/*"}, {"ws_1", "project"}, false},
      {{"ws_1", "project/*"}, {"ws_1", "project/p_1/app"}, false},
      {{"ws_1", "project/*/app/*"}, {"ws_1", "project/p_1/app/a_1"}, true},
      {{"ws_1", "project/*/app/*"}, {"ws_1", "project/p_1/env/a_1"}, false},
      {{"ws_1", "project/*/app/**"}, {"ws_1", "project/p_1/app"}, true},
      {{"ws_1", "project/p_1"}, {"ws_1", "project/p_1"}, true},
      {{"ws_1", "project/p_1"}, {"ws_1", "project/P_1"}, false},
      {{"ws_1", "project/p_1"}, {"ws_1", "project/p_1/app"}, false},
      {{"ws_1", "project/p_1/app"}, {"ws_1", "project/p_1"}, false},
      // The workspace id is compared exactly and has no wildcard.
      {{"ws_1", "**"}, {"ws_2", "project/p_1"}, false},
      {{"*", "**"}, {"ws_1", "project/p_1"}, false},
      {{"ws_1", "**"}, {"WS_1", "project/p_1"}, false},
      // A target "*" is a literal segment to the pattern, not a wildcard.
      {{"ws_1", "project/p_1"}, {"ws_1", "project/*"}, false},
  };
  for (const auto& c : cases) {
    // String joins the parts without validating them, so it can also name the cases that would not
    // parse.
    SCOPED_TRACE(c.pattern.String() + " over " + c.target.String());
    EXPECT_EQ(c.pattern.Covers(c.target), c.covers);
  }
}

}  // namespace
}  // namespace velto::urn
