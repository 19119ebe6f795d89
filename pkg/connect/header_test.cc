/*
 * Tests the header rules callers rely on: how a name is put in canonical form, which names and
 * values are accepted, and how repeated names are stored, looked up and removed. The first two
 * groups run free functions over sample inputs. The last drives one Header through Add, Set and
 * Del in turn, so the checks there depend on the calls before them.
 */
#include "pkg/connect/header.h"

#include <gtest/gtest.h>

namespace velto::connect {
namespace {

TEST(Header, CanonicalKey) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (auto [in, want] :
       {Case{"authorization", "Authorization"}, Case{"AUTHORIZATION", "Authorization"},
        Case{"connect-timeout-ms", "Connect-Timeout-Ms"}, Case{"x-velto-CLIENT", "X-Velto-Client"},
        Case{"content-type", "Content-Type"}, Case{"a--b", "A--B"},
        Case{"with space", "with space"},  // not a token: left alone
        Case{"", ""}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  }
}

TEST(Header, Validity) {
  EXPECT_TRUE(ValidHeaderName("Authorization"));
  EXPECT_TRUE(ValidHeaderName("X-A_b.c~1"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("Bad Name"));
  EXPECT_FALSE(ValidHeaderName("Bad:Name"));
  EXPECT_FALSE(ValidHeaderName("Bad\r\nName"));

  EXPECT_TRUE(ValidHeaderValue("Bearer abc.def"));
  EXPECT_TRUE(ValidHeaderValue(""));
  EXPECT_TRUE(ValidHeaderValue("tab\tinside"));
  EXPECT_TRUE(ValidHeaderValue("caf\xc3\xa9"));  // obs-text is allowed
  // The length 3 keeps the NUL inside the text; without it the string would stop at "a" and the
  // NUL would go untested.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
                          std::string("a\0b", 3), std::string("a\x7f"), std::string("\x1b[31m")}) {
    EXPECT_FALSE(ValidHeaderValue(bad)) << bad;
  }
}

TEST(Header, SetReplacesAddAppends) {
  Header h;
  h.Add("authorization", "one");
  h.Add("Authorization", "two");
  h.Add("X-Other", "x");
  EXPECT_EQ(h.Values("AUTHORIZATION").size(), 2u);
  h.Set("AUTHORIZATION", "Bearer t");
  ASSERT_EQ(h.Values("authorization").size(), 1u);
  EXPECT_EQ(h.Get("Authorization"), "Bearer t");
  EXPECT_EQ(h.fields().back().first, "Authorization");  // Set moves the name last
  EXPECT_EQ(h.Get("x-other"), "x");
  h.Del("X-OTHER");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace velto::connect
