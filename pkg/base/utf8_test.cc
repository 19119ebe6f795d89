/*
 * Checks DecodeRune on valid sequences of each length and on the malformed forms it must refuse
 * with 0.
 */
#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DecodeRuneTest, LengthAndRune) {
  struct Case {
    std::string_view in;
    size_t len;
    char32_t rune;
  };
  // The NUL row passes its length because a view made from a plain literal would be empty, which
  // DecodeRune does not allow.
  const Case cases[] = {
      {"a", 1, U'a'},
      {std::string_view("\0", 1), 1, 0},
      {"\xc3\xa9!", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xc3", 0, 0},              // cut short
      {"\xe2\x82", 0, 0},          // cut short
      {"\xc3(", 0, 0},             // not a continuation byte
      {"\xc0\xaf", 0, 0},          // overlong '/'
      {"\xe0\x80\xaf", 0, 0},      // overlong '/'
      {"\xed\xa0\x80", 0, 0},      // surrogate U+D800
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    // 0xDEAD lies in the surrogate range, which the decoder never yields, so finding it afterwards
    // proves that a failed call wrote nothing.
    char32_t rune = 0xDEAD;
    EXPECT_EQ(DecodeRune(c.in, &rune), c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(rune, c.len ? c.rune : 0xDEAD) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace velto
