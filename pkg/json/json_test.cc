/*
 * Fixes the encoder's output byte for byte, and the errors of Parse. AppendString and AppendDouble
 * are called on an empty string, while Writer is driven by runs of calls whose order is the order
 * of the output, with Take() at the end. Parse is checked by encoding its tree again or by its
 * message.
 */
#include "pkg/json/json.h"

#include <gtest/gtest.h>

namespace velto::json {
namespace {

TEST(Json, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Json, WriterCompactInOrder) {
  Writer w;
  w.BeginObject();
  w.Key("b");
  w.Int(-3);
  w.Key("a");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.Double(1.5);
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("s");
  w.String("x");
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"b":-3,"a":[true,null,1.5,{}],"s":"x"})");
}

// Commas depend on a per-container "first member" mark; past 64 open containers the marks
// move from a machine word to a list, and every level must still get its commas right.
TEST(Json, WriterSeparatesMembersAtEveryDepth) {
  // Each round opens an array and an object inside it, so at depth 64 the innermost object is the
  // 65th container and the first whose mark goes to the list.
  for (int depth : {1, 63, 64, 65, 130}) {
    SCOPED_TRACE(depth);
    Writer w;
    for (int i = 0; i < depth; ++i) {
      w.BeginArray();
      w.Int(i);
      w.BeginObject();
      w.Key("k");
      w.String("v");
      w.Key("");
      w.String("");
      w.EndObject();
    }
    // Each level closes with a null after the array nested in it.
    for (int i = 0; i < depth; ++i) {
      w.Null();
      w.EndArray();
    }
    std::string got = w.Take();
    std::string expect;
    for (int i = 0; i < depth; ++i) expect += "[" + std::to_string(i) + R"(,{"k":"v","":""},)";
    // The expected text so far already ends in a comma, so the first null adds none.
    for (int i = 0; i < depth; ++i) expect += i == 0 ? "null]" : ",null]";
    EXPECT_EQ(got, expect);
  }
}

TEST(Json, WriterEscapesKeys) {
  Writer w;
  w.BeginObject();
  w.Key("a<b");
  w.Int(1);
  // A second key that needs escaping, because Key then writes the comma apart from the quoted
  // text.
  w.Key("q\"");
  w.Int(2);
  w.Key("\xc3\xa9");
  w.Int(3);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a\u003cb":1,"q\"":2,")"
                      "\xc3\xa9"
                      R"(":3})");
}

// Exponent form is used below 1e-6 and from 1e21 up, with the padding zero removed: 1e-07 becomes
// 1e-7.
TEST(Json, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.1, "0.1"}, {123456789, "123456789"}};
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Json, ParseKeepsMemberOrderAndReportsErrors) {
  auto v = Parse(R"({"z":1,"a":"<"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v), R"({"z":1,"a":"\u003c"})");
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("invalid JSON"), std::string::npos);
}

// The messages hold the library's own words after its bracketed tag is cut off, so a library that
// words them differently fails here.
TEST(Json, ParseFailsCleanlyOnEveryKindOfFault) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"a\":",
       "invalid JSON: parse error at line 1, column 6: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      // Out of range: the library throws another kind of exception for it.
      {"[1e999]", "invalid JSON: number overflow parsing '1e999'"},
      {"[-" + std::string(400, '9') + "]",
       "invalid JSON: number overflow parsing '-" + std::string(400, '9') + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace velto::json
