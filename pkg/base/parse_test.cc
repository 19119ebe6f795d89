/*
 * Table tests for the four parsers, built around the edges of each accepted form. Every row
 * carries its input text into the failure message, so a broken row can be found without a
 * debugger. Values are compared only where the outcome is kOk.
 */
#include "pkg/base/parse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velto {
namespace {

TEST(Parse, BoolTable) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite of the expected value, so a parser that returned kOk without writing
    // would be caught.
    bool b = false;
    EXPECT_EQ(ParseBool(t, b), ParseOutcome::kOk) << t;
    EXPECT_TRUE(b) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_EQ(ParseBool(f, b), ParseOutcome::kOk) << f;
    EXPECT_FALSE(b) << f;
  }
  // Mixed case, surrounding spaces and other words for yes are refused: the match is exact, with
  // no trimming or case folding.
  for (std::string_view bad : {"", "yes", "tRUE", " true", "true ", "2", "on"}) {
    bool b = false;
    EXPECT_EQ(ParseBool(bad, b), ParseOutcome::kSyntax) << bad;
  }
}

// The rows sit on both sides of each limit: 9223372036854775808 is one too many for ParseInt but
// fits ParseUint, and 18446744073709551616 is 2^64, one too many for both. Signed texts are
// kSyntax for ParseUint even when ParseInt takes them.
TEST(Parse, IntegersTable) {
  struct Case {
    std::string text;
    ParseOutcome signedOutcome;
    int64_t signedValue;
    ParseOutcome unsignedOutcome;
  } cases[] = {
      {"0", ParseOutcome::kOk, 0, ParseOutcome::kOk},
      {"+7", ParseOutcome::kOk, 7, ParseOutcome::kSyntax},
      {"-9223372036854775808", ParseOutcome::kOk, INT64_MIN, ParseOutcome::kSyntax},
      {"9223372036854775807", ParseOutcome::kOk, INT64_MAX, ParseOutcome::kOk},
      {"9223372036854775808", ParseOutcome::kRange, 0, ParseOutcome::kOk},
      {"-9223372036854775809", ParseOutcome::kRange, 0, ParseOutcome::kSyntax},
      {"18446744073709551616", ParseOutcome::kRange, 0, ParseOutcome::kRange},
      {"", ParseOutcome::kSyntax, 0, ParseOutcome::kSyntax},
      {"-", ParseOutcome::kSyntax, 0, ParseOutcome::kSyntax},
      {"+-5", ParseOutcome::kSyntax, 0, ParseOutcome::kSyntax},
      {"1_000", ParseOutcome::kSyntax, 0, ParseOutcome::kSyntax},
      {" 1", ParseOutcome::kSyntax, 0, ParseOutcome::kSyntax},
      {"0x10", ParseOutcome::kSyntax, 0, ParseOutcome::kSyntax},
  };
  for (const auto& c : cases) {
    int64_t n = 0;
    EXPECT_EQ(ParseInt(c.text, n), c.signedOutcome) << c.text;
    if (c.signedOutcome == ParseOutcome::kOk) {
      EXPECT_EQ(n, c.signedValue) << c.text;
    }
    uint64_t u = 0;
    EXPECT_EQ(ParseUint(c.text, u), c.unsignedOutcome) << c.text;
  }
}

TEST(Parse, FloatTable) {
  struct Case {
    std::string text;
    ParseOutcome outcome;
    double value;
  } cases[] = {
      {"1.5", ParseOutcome::kOk, 1.5},     {"+2", ParseOutcome::kOk, 2},
      {"-0.25", ParseOutcome::kOk, -0.25}, {"1e3", ParseOutcome::kOk, 1000},
      {"1e999", ParseOutcome::kRange, 0},  {"", ParseOutcome::kSyntax, 0},
      {"+", ParseOutcome::kSyntax, 0},     {"++1", ParseOutcome::kSyntax, 0},
      {"1.5x", ParseOutcome::kSyntax, 0},  {" 1", ParseOutcome::kSyntax, 0},
      {"+-5", ParseOutcome::kSyntax, 0},   {"-+5", ParseOutcome::kSyntax, 0},
      {"--5", ParseOutcome::kSyntax, 0},
  };
  for (const auto& c : cases) {
    double d = 0;
    EXPECT_EQ(ParseFloat(c.text, d), c.outcome) << c.text;
    if (c.outcome == ParseOutcome::kOk) {
      // Exact comparison works because 1.5, 2, -0.25 and 1000 all have exact binary forms; a value
      // such as 0.1 would depend on rounding.
      EXPECT_EQ(d, c.value) << c.text;
    }
  }
  // A spelled-out infinity is a valid value, unlike "1e999", which overflows to kRange.
  double inf = 0;
  EXPECT_EQ(ParseFloat("inf", inf), ParseOutcome::kOk);
  EXPECT_TRUE(std::isinf(inf));
}

}  // namespace
}  // namespace velto
