/*
 * Checks the digit readers at the edges of their ranges and runs both percent decoders over one
 * table, so their results on the same input can be compared.
 */
#include "pkg/base/escape.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Escape, HexDigits) {
  const std::string_view all = "0123456789abcdefABCDEF";
  for (char c : all) {
    EXPECT_GE(HexDigit(c), 0) << c;
    EXPECT_EQ(LowerHexDigit(c) >= 0, !(c >= 'A' && c <= 'F')) << c;
  }
  EXPECT_EQ(HexDigit('f'), 15);
  EXPECT_EQ(HexDigit('F'), 15);
  EXPECT_EQ(LowerHexDigit('a'), 10);
  // Mostly the direct neighbours of the accepted ranges, such as "/" and ":" around the decimal
  // digits, plus a byte with the high bit set.
  for (char c : std::string_view("gG/:@` \x80")) {
    EXPECT_EQ(HexDigit(c), -1) << int(c);
    EXPECT_EQ(LowerHexDigit(c), -1) << int(c);
  }
}

TEST(Escape, PercentDecodeTable) {
  struct Case {
    std::string in;
    PlusSign plus;
    bool ok;
    std::string strict;   // when ok
    std::string lenient;  // always
  } cases[] = {
      {"plain", PlusSign::kLiteral, true, "plain", "plain"},
      {"a%20b", PlusSign::kLiteral, true, "a b", "a b"},
      {"a+b", PlusSign::kLiteral, true, "a+b", "a+b"},
      {"a+b", PlusSign::kSpace, true, "a b", "a b"},
      {"%2B+", PlusSign::kSpace, true, "+ ", "+ "},
      {"%41%4a%4A", PlusSign::kLiteral, true, "AJJ", "AJJ"},
      {"%00", PlusSign::kLiteral, true, std::string(1, '\0'), std::string(1, '\0')},
      {"%ff", PlusSign::kLiteral, true, "\xff", "\xff"},
      {"%", PlusSign::kLiteral, false, "", "%"},
      {"a%4", PlusSign::kLiteral, false, "", "a%4"},
      {"%zz+", PlusSign::kSpace, false, "", "%zz "},
      {"%4g%41", PlusSign::kLiteral, false, "", "%4gA"},
      {"100%%41", PlusSign::kLiteral, false, "", "100%A"},
  };
  // In "100%%41" the first "%" is followed by "%4" and stays, then "%41" becomes "A", giving
  // "100%A".
  for (const auto& c : cases) {
    // Starts non-empty to show that decoding replaces earlier content instead of appending.
    std::string out = "left over";
    EXPECT_EQ(PercentDecode(c.in, out, c.plus), c.ok) << c.in;
    // The output is compared only on success, since a failed decode leaves it unspecified.
    if (c.ok) {
      EXPECT_EQ(out, c.strict) << c.in;
    }
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus), c.lenient) << c.in;
  }
}

}  // namespace
}  // namespace velto
