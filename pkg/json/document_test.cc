/*
 * Checks the document parser through its public calls: exact error wording, number range, nesting
 * limit, string decoding, member lookup and the size of the node table. ParseDocument gives back
 * either an error or a document, and a test that expects success then reads values from Root().
 * The larger tests are tables of a text and its expected result, looped over with SCOPED_TRACE so
 * that a failure shows its input. Error texts are compared whole, so a change of wording in the
 * parser must be made in these tables too.
 */
#include "pkg/json/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace velto::json {
namespace {

// Gives `depth` opening characters and then as many closing ones: Nested(3, '[', ']') is "[[[]]]".
// The result is valid JSON for arrays only, since an object inside another needs a key before it.
std::string Nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(Document, SyntaxErrorsInTheDecodersWords) {
  struct Case {
    // A std::string, built with an explicit length for the row that is one NUL byte. As a C string
    // that row would be empty and would give the end-of-input message instead.
    std::string text;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t\r", "unexpected end of JSON input"},
      {"{\"deploymentId\":", "unexpected end of JSON input"},
      {"{\"a\":\"x", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals!", "invalid character '!' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {std::string("\0", 1), "invalid character '\\x00' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseDocument(c.text);
    // ASSERT leaves the whole test, so error() is not asked of a text that parsed; the rows after
    // it are then not run.
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

// A text that ends inside a literal, a number or an escape fails as if a blank followed it:
// the message names that space. The end is "unexpected" only where a blank would be welcome:
// between values, after a whole number or literal, inside a string or a container.
TEST(Document, TextCutInsideAValueNamesTheSpaceAfterIt) {
  // The two possible outcomes. Rows ending in a complete token expect `end`; rows cut inside a
  // token expect `space` followed by the place where the blank was met.
  const std::string end = "unexpected end of JSON input";
  const std::string space = "invalid character ' ' ";
  struct Case {
    std::string cut;  // what follows {"deploymentId": before the text ends
    std::string want;
  } cases[] = {
      {"", end},
      {" ", end},
      {"t", space + "in literal true (expecting 'r')"},
      {"tr", space + "in literal true (expecting 'u')"},
      {"tru", space + "in literal true (expecting 'e')"},
      {"true", end},
      {"f", space + "in literal false (expecting 'a')"},
      {"fa", space + "in literal false (expecting 'l')"},
      {"fal", space + "in literal false (expecting 's')"},
      {"fals", space + "in literal false (expecting 'e')"},
      {"false", end},
      {"n", space + "in literal null (expecting 'u')"},
      {"nu", space + "in literal null (expecting 'l')"},
      {"nul", space + "in literal null (expecting 'l')"},
      {"null", end},
      {"-", space + "in numeric literal"},
      {"-0", end},
      {"0", end},
      {"12", end},
      {"-12", end},
      {"1.", space + "after decimal point in numeric literal"},
      {"-0.", space + "after decimal point in numeric literal"},
      {"1.5", end},
      {"1e", space + "in exponent of numeric literal"},
      {"1E", space + "in exponent of numeric literal"},
      {"1e+", space + "in exponent of numeric literal"},
      {"1e-", space + "in exponent of numeric literal"},
      {"-1.25E", space + "in exponent of numeric literal"},
      {"1e5", end},
      {"-1.25E-07", end},
      {"1e999", end},  // out of range, but the syntax error is reported first
      {R"(")", end},
      {R"("d_1)", end},
      {"\"\xc3", end},  // inside a multi-byte sequence
      {R"("\)", space + "in string escape code"},
      {R"("\n)", end},
      {R"("\u)", space + R"(in \u hexadecimal character escape)"},
      {R"("\u1)", space + R"(in \u hexadecimal character escape)"},
      {R"("\u12)", space + R"(in \u hexadecimal character escape)"},
      {R"("\u123)", space + R"(in \u hexadecimal character escape)"},
      {R"("\u1234)", end},
      {R"("\ud83d\u)", space + R"(in \u hexadecimal character escape)"},
      {R"("\ud83d\ude00)", end},
      {R"("d_1")", end},
      {"[", end},
      {"[1", end},
      {"[1,", end},
      {"[tr", space + "in literal true (expecting 'u')"},
      {"{", end},
      {"{\"a", end},
      {"{\"\\u00", space + "in \\u hexadecimal character escape"},  // in a key
      {"{\"a\"", end},
      {"{\"a\":", end},
      {"{\"a\":-", space + "in numeric literal"},
      {"{\"a\":1}", end},
  };
  for (const Case& c : cases) {
    // The outer object is never closed, so even a complete value leaves the text unfinished. With
    // "1e5" the blank after it would be welcome and the result is `end`; with "1e" the exponent
    // still needs a digit and the blank itself is the fault.
    const std::string text = "{\"deploymentId\":" + c.cut;
    SCOPED_TRACE(text);
    auto doc = ParseDocument(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Text(), c.want);
  }
  // At the top level a whole number or literal at the end is the whole text, and parses.
  for (std::string_view whole : {"0", "-12", "1.5", "1e5", "true", "null"}) {
    SCOPED_TRACE(whole);
    EXPECT_TRUE(ParseDocument(whole).ok());
  }
}

// A number beyond the range of a double is refused while parsing, with its spelling quoted in
// full, but one too small is accepted and rounds to zero. The largest double is about 1.797e308, a
// number of 309 digits, so the digit count alone cannot decide: 308 nines fit, 309 nines do not,
// yet a 1 followed by 308 zeros has 309 digits and fits. The exponent alone cannot decide either,
// as 0.1e309 is just 1e308.
TEST(Document, NumbersOutsideADoubleDoNotParse) {
  // Ten to the power 399 written out in 400 digits, so it overflows without any exponent to give
  // it away.
  const std::string digits400 = "1" + std::string(399, '0');
  struct Case {
    std::string text;
    std::string want;  // empty: parses
  } cases[] = {
      {R"({"deploymentId":1e999})", "json: cannot decode number 1e999 into value of type float64"},
      {"[-1e999]", "json: cannot decode number -1e999 into value of type float64"},
      {"[1.8e308]", "json: cannot decode number 1.8e308 into value of type float64"},
      {"[" + digits400 + "]",
       "json: cannot decode number " + digits400 + " into value of type float64"},
      {"[-" + digits400 + ".5]",
       "json: cannot decode number -" + digits400 + ".5 into value of type float64"},
      // Around the largest double, with and without an exponent or a fraction.
      {"[" + std::string(309, '9') + "]",
       "json: cannot decode number " + std::string(309, '9') + " into value of type float64"},
      {"[" + std::string(309, '9') + ".5]",
       "json: cannot decode number " + std::string(309, '9') + ".5 into value of type float64"},
      {"[" + std::string(308, '9') + ".5, 1" + std::string(308, '0') + ", 0.1e309]", ""},
      // The first out-of-range number is named; a syntax error anywhere goes before it.
      {"[1e400,2e400]", "json: cannot decode number 1e400 into value of type float64"},
      {"[1e400,", "unexpected end of JSON input"},
      {"[1.7976931348623157e308, 1e-999, 0." + std::string(5000, '0') + "1, " +
           std::string(300, '9') + "]",
       ""},
  };
  for (const Case& c : cases) {
    // Only the start of the text goes into the trace, because one row is more than 5,000
    // characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto doc = ParseDocument(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(doc.ok()) << doc.error().Text();
      // Each accepting row is an array. Its elements are also read back, since a parse that
      // succeeded but produced an infinity would be just as wrong.
      for (Value v : doc->Root().Elements()) EXPECT_TRUE(std::isfinite(v.Double()));
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error().Text(), c.want);
    }
  }
}

// Three separate questions about a number. IsIntegerLiteral looks at the spelling, IsWholeNumber
// at the value, and Int64 gives a result only for an integer spelling that fits. So 1e3 is whole
// but has no Int64, and 9223372036854775808, one above INT64_MAX, is an integer literal but has
// none either.
TEST(Document, NumberAccessors) {
  struct Case {
    std::string literal;
    bool integerLiteral, whole;
    // Empty when the literal has a fraction or an exponent, or when it lies outside the int64
    // range.
    std::optional<int64_t> int64;
  } cases[] = {
      {"0", true, true, 0},
      {"-0", true, true, 0},
      {"9223372036854775807", true, true, INT64_MAX},
      {"-9223372036854775808", true, true, INT64_MIN},
      {"9223372036854775808", true, true, std::nullopt},
      {std::string(300, '9'), true, true, std::nullopt},
      {"1.0", false, true, std::nullopt},
      {"1e3", false, true, std::nullopt},
      {"1e300", false, true, std::nullopt},
      {"1.5", false, false, std::nullopt},
      {"1e-999", false, true, std::nullopt},  // rounds to zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    auto doc = ParseDocument(c.literal);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    Value v = doc->Root();
    ASSERT_TRUE(v.IsNumber());
    // The text comes back as it was written, so "-0" keeps its sign here although its Int64 is 0.
    EXPECT_EQ(v.NumberText(), c.literal);
    EXPECT_EQ(v.IsIntegerLiteral(), c.integerLiteral);
    EXPECT_EQ(v.IsWholeNumber(), c.whole);
    EXPECT_EQ(v.Int64(), c.int64);
  }
}

// Arrays and objects are tried apart, and each must count as one level: exactly kMaxNestingDepth
// levels parse and one more does not.
TEST(Document, NestingIsBounded) {
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    // Builds a valid text with the given number of open containers. Objects need a key at each
    // level and a value in the innermost one, so depth 2 gives {"a":{"a":1}}.
    auto build = [&](size_t depth) {
      if (open == '[') return Nested(depth, '[', ']');
      std::string s;
      for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
      s += "1";
      for (size_t i = 0; i < depth; ++i) s += "}";
      return s;
    };
    auto atLimit = ParseDocument(build(kMaxNestingDepth));
    EXPECT_TRUE(atLimit.ok());
    // The text is otherwise well formed, so depth is the only reason it can fail. The message
    // names the bracket that went past the limit.
    auto over = ParseDocument(build(kMaxNestingDepth + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Text(),
              std::string("invalid character '") + open + "' exceeded max depth");
  }
  // Far deeper than any stack could recurse: refused at the limit, without reading on.
  auto deep = ParseDocument(std::string(1'000'000, '['));
  // None of these brackets is closed. A parser that read to the end would report "unexpected end
  // of JSON input", so getting the depth message shows that it stopped at the limit.
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "invalid character '[' exceeded max depth");
}

TEST(Document, StringsDecodeEscapesAndReplaceBadUtf8) {
  struct Case {
    std::string text;  // a JSON string
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud800x")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\udc00")", "\xef\xbf\xbd"},    // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},                                         // high surrogate, then no low one
      {"\"\xc3\xa9\"", "\xc3\xa9"},                  // valid UTF-8 is kept
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},              // each bad byte reads as U+FFFD
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong form
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseDocument(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    EXPECT_EQ(doc->Root().String(), c.want);
    // The comparison must see the same decoded text as String(), replacements included, and not
    // the raw spelling between the quotes.
    EXPECT_TRUE(doc->Root().StringEquals(c.want));
  }
}

// Repeated keys are legal here. Iteration and Size see each occurrence in text order, while Find
// gives the last one.
TEST(Document, ObjectsKeepEveryMemberAndFindTheLast) {
  auto doc = ParseDocument(R"( {"a":1, "b":{"c":[true,false,null]}, "a":"two", "\u0061":3} )");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  Value root = doc->Root();
  ASSERT_TRUE(root.IsObject());
  EXPECT_EQ(root.Size(), 4u);
  std::vector<std::string> keys;
  for (Member m : root.Members()) keys.push_back(m.key.String());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "a"}));
  auto a = root.Find("a");
  ASSERT_TRUE(a && a->IsNumber());
  EXPECT_EQ(a->NumberText(), "3");  // the last one, escaped spelling included
  auto c = root.Find("b")->Find("c");
  ASSERT_TRUE(c && c->IsArray());
  std::vector<Kind> kinds;
  for (Value v : c->Elements()) kinds.push_back(v.Type());
  // true and false share one kind, so the value has to be read with Bool().
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kBool, Kind::kBool, Kind::kNull}));
  EXPECT_TRUE((*c->Elements().begin()).Bool());
  // A missing key gives an empty result, and so does Find on a value that is not an object;
  // neither is an error.
  EXPECT_FALSE(root.Find("missing"));
  EXPECT_FALSE(a->Find("a"));  // not an object
  EXPECT_EQ(ParseDocument("{}")->Root().Size(), 0u);
  // The blank between the brackets is not counted as an element.
  EXPECT_EQ(ParseDocument("[ ]")->Root().Size(), 0u);
}

TEST(Document, ManyMembersParseInLinearTime) {
  // 200,000 members: quadratic member handling would take minutes here.
  std::string body = "{";
  for (int i = 0; i < 200'000; ++i) {
    if (i) body += ',';
    body += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  body += '}';
  auto doc = ParseDocument(body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Root().Size(), 200'000u);
  // Looks up the last member, the farthest from the start of the object.
  EXPECT_EQ(doc->Root().Find("k199999")->NumberText(), "199999");
  // The node table holds 8 bytes per value and never outgrows the bound set at the start.
  EXPECT_LE(doc->Footprint(), body.size() / 2 * 8 + 16);
}

TEST(Document, TablesAroundTheMappedSizeParseAndOutliveAMove) {
  // A table just below, at and just above the size from which it is mapped apart: each is
  // allocated and freed by the same means (under AddressSanitizer a mix-up fails), and
  // moving the document keeps it.
  constexpr size_t kNodeBytes = 2 * kNodeBytesPerTextByte;
  // One node is the smallest step between table sizes, so the three rounds sit as close to the
  // threshold as they can. The text length is then worked out backwards from the table size.
  for (size_t tableBytes : {internal::kMappedTableBytes - kNodeBytes, internal::kMappedTableBytes,
                            internal::kMappedTableBytes + kNodeBytes}) {
    SCOPED_TRACE(tableBytes);
    // The table holds a node for every two bytes of text, and two more.
    const size_t textBytes = (tableBytes / kNodeBytes - 2) * 2;
    std::string body = "[";
    // The text is 1 + 2k + 3 bytes for k repeats, hence k = (textBytes - 4) / 2. For 10 bytes that
    // is 3 repeats, "[7,7,7, 7]", with 4 elements.
    for (size_t i = 0; i < (textBytes - 4) / 2; ++i) body += "7,";
    // The blank makes the length even; "[7,7]" and its like are always odd.
    body += " 7]";
    // Guards the arithmetic above: with another length the table would miss the size this round is
    // about.
    ASSERT_EQ(body.size(), textBytes);
    auto parsed = ParseDocument(body);
    ASSERT_TRUE(parsed.ok());
    // Footprint is the table size derived from the text length, textBytes / 2 + 2 nodes, although
    // the array has only textBytes / 2 - 1 elements.
    EXPECT_EQ(parsed->Footprint(), tableBytes);
    // Both the moved-from document and the new one are destroyed at the end of the round, so the
    // table must have just one owner by then. The root is taken after the move, from the new
    // owner.
    Document doc = std::move(*parsed);
    Value root = doc.Root();
    ASSERT_EQ(root.Size(), (textBytes - 2) / 2);
    size_t sevens = 0;
    // Counts the matches and compares once, so a damaged table gives one failure and not one per
    // element.
    for (Value v : root.Elements()) sevens += v.NumberText() == "7";
    EXPECT_EQ(sevens, root.Size());
  }
}

}  // namespace
}  // namespace velto::json
