/*
 * Checks the trimming functions against one table and against every byte value, then case folding
 * at its ASCII limits.
 */
#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(StringsTest, Trim) {
  struct Case {
    std::string_view in;
    std::string_view chars;
    std::string_view left, right, both;
  };
  // One input gives three expected results, for TrimLeft, TrimRight and Trim. In the fourth row
  // the outer bytes are CR and LF, which kBlanks lacks, so the blanks inside them stay.
  const Case cases[] = {
      {"", kBlanks, "", "", ""},
      {" \t ", kBlanks, "", "", ""},
      {" a b\t", kBlanks, "a b\t", " a b", "a b"},
      {"\r\n a \r\n", kBlanks, "\r\n a \r\n", "\r\n a \r\n", "\r\n a \r\n"},
      {"\r\n a \r\n", " \r\n", "a \r\n", "\r\n a", "a"},
      {"xyx", "x", "yx", "xy", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left);
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right);
    EXPECT_EQ(Trim(c.in, c.chars), c.both);
  }
}

TEST(StringsTest, TrimSpaceMatchesCLocaleIsspace) {
  // Every byte isspace() accepts is trimmed and no other; UTF-8 spaces (U+00A0) are text.
  for (int b = 0; b < 256; ++b) {
    // The count-and-char constructor keeps byte 0, which a C string would drop. For a space byte
    // only the middle "x" remains.
    std::string s =
        std::string(1, static_cast<char>(b)) + "x" + std::string(1, static_cast<char>(b));
    bool space = b == ' ' || (b >= '\t' && b <= '\r');
    EXPECT_EQ(TrimSpace(s), space ? "x" : s) << b;
  }
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(StringsTest, EqualFoldAndLower) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("[", "{"));                // 0x5b vs 0x7b: only letters fold
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));  // non-ASCII letters do not fold
  // The two bytes of the non-ASCII letter must come through unchanged.
  EXPECT_EQ(AsciiLower("MiXeD-\xc3\x84 1Z"), "mixed-\xc3\x84 1z");
}

}  // namespace
}  // namespace velto
