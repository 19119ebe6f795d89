/*
 * Checks formatting and parsing through tables of input and expected result. Valid texts are
 * compared by duration and rejected ones by their exact message, so rewording an error in the
 * parser breaks these tests.
 */
#include "pkg/base/duration.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;

// The rows cover each unit range, dropped fraction zeros, kept zero minutes and seconds, and
// INT64_MIN, whose magnitude has no positive int64_t counterpart.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},    {250ms, "250ms"},      {1500ms, "1.5s"},
      {60s, "1m0s"},        {90s, "1m30s"},        {3600s, "1h0m0s"},
      {5400s, "1h30m0s"},   {-1500ms, "-1.5s"},    {Duration(1234567890), "1.23456789s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},         {"1s", 1s},           {"500ms", 500ms},  {"1h30m", 90min},
      {"1.5s", 1500ms},   {"-2m", -2min},       {"+3us", 3us},     {"1\xc2\xb5s", 1us},
      {".5s", 500ms},     {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    // Stops the test on a failed parse, before the result is dereferenced below.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Each row ends at a different point: empty text, no unit, unknown unit, no digits, a bare sign,
  // and hours beyond the int64_t nanosecond range.
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {"-", "time: invalid duration \"-\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& b : bad) {
    auto r = ParseDuration(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().Text(), b.err);
  }
}

}  // namespace
}  // namespace velto
