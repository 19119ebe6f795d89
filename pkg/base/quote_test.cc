/*
 * Checks Quote's full output against literal expectations, and BackslashEscape on its own for both
 * the characters it handles and those it leaves to its caller.
 */
#include "pkg/base/quote.h"

#include <gtest/gtest.h>

#include <utility>

namespace velto {
namespace {

TEST(QuoteTest, EscapesLikeOperatorsExpect) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The expectations are raw strings, so their quotes and backslashes are the exact output bytes.
  // The NUL row needs its explicit length 5, since a plain C string would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"Database.Primary", R"("Database.Primary")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"grüße", R"("grüße")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form
      {"\u00ad", R"("\u00ad")"},
      {"\u202e", R"("\u202e")"},
      {"\U0010fffd", R"("\U0010fffd")"},
      {"😀", R"("😀")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(BackslashEscapeTest, OnlyTheShortEscapes) {
  const std::pair<char32_t, const char*> escaped[] = {
      {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"},  {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"},
  };
  for (auto [c, want] : escaped) {
    ASSERT_NE(BackslashEscape(c), nullptr) << static_cast<int>(c);
    EXPECT_STREQ(BackslashEscape(c), want);
  }
  // NUL, 0x1b and the others give nullptr here; Quote then chooses a hex escape, the plain
  // character or its own quote escape.
  for (char32_t c : {U'"', U'\'', U'\0', U'\x1b', U'a', U'\x7f', U'\u2028'}) {
    EXPECT_EQ(BackslashEscape(c), nullptr) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace velto
