#include "pkg/zen/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velto::zen {
namespace {

TEST(Redact, Rules) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {
           Case{R"({"name":"ci","key":"velto_abc"})", R"({"name":"ci","key": "[REDACTED]"})"},
           Case{R"({"apiKey":"x","KEY":"y","key":42,"key":null,"key":{"a":"b"}})",
                R"({"apiKey":"x","KEY":"y","key":42,"key":null,"key":{"a":"b"}})"},
           Case{R"({"a":{"b":[{"plaintext" :	"s3cr\"et"}]}})",
                R"({"a":{"b":[{"plaintext": "[REDACTED]"}]}})"},
           Case{"{\"key\"\r\n :\f \"a\\\\\",\"plaintext\":\"p\",\"key\":\"b\"}",
                R"({"key": "[REDACTED]","plaintext": "[REDACTED]","key": "[REDACTED]"})"},
           // Not JSON at all, cut short, or with raw bytes: the rule still applies where it can.
           Case{"garbage \"key\":\"v\" \xff\xfe \"key\":\"unterminated",
                "garbage \"key\": \"[REDACTED]\" \xff\xfe \"key\": \"[REDACTED]\""},
           // A backslash does not take a line feed with it, so the string never closes.
           Case{"{\"key\":\"a\\\n\"}", "{\"key\": \"[REDACTED]\""},
           Case{"", ""},
           Case{R"({"deploymentId":"d_1","keys":["k"]})", R"({"deploymentId":"d_1","keys":["k"]})"},
       }) {
    EXPECT_EQ(Redact(c.in), c.out) << c.in;
    // The form that copies only a body holding a member name to look at: the same text.
    std::string scratch;
    std::string_view view = Redact(c.in, scratch);
    EXPECT_EQ(view, c.out) << c.in;
    const bool named = c.in.find("\"key\"") != std::string_view::npos ||
                       c.in.find("\"plaintext\"") != std::string_view::npos;
    EXPECT_EQ(view.data() == c.in.data(), !named) << c.in;
  }
}

// A body cut inside the secret's string (a client that cut its body, or a malformed one)
// still never shows the secret: from the member on, the rest is the secret.
TEST(Redact, StringsThatNeverCloseAreRedactedToTheEnd) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {
           Case{R"({"name":"ci","key":"sk_live_4f9a)", R"({"name":"ci","key": "[REDACTED]")"},
           Case{R"({"plaintext":"velto_s3cret)", R"({"plaintext": "[REDACTED]")"},
           Case{R"({"key" :)"
                "\n\t"
                R"("sk_)",
                R"({"key": "[REDACTED]")"},
           // Escapes inside the cut string, however they end.
           Case{R"({"key":"sk_\"quoted\" \u00e9\\ and more)", R"({"key": "[REDACTED]")"},
           Case{R"({"key":"sk_abc\)", R"({"key": "[REDACTED]")"},   // a backslash at the end
           Case{R"({"key":"sk_abc\\)", R"({"key": "[REDACTED]")"},  // an escaped backslash
           Case{R"({"key":"sk_abc\")", R"({"key": "[REDACTED]")"},  // an escaped quote
           Case{R"({"key":")", R"({"key": "[REDACTED]")"},          // nothing yet
           // What follows a backslash and a line feed is still the string's.
           Case{"{\"plaintext\":\"p\\\n\",\"name\":\"ci\"}", R"({"plaintext": "[REDACTED]")"},
           // Beside members that close, in either order and for both names.
           Case{R"({"key":"a","plaintext":"p)",
                R"({"key": "[REDACTED]","plaintext": "[REDACTED]")"},
           Case{R"({"plaintext":"p","key":"sk)",
                R"({"plaintext": "[REDACTED]","key": "[REDACTED]")"},
           Case{R"({"key":42,"key":"sk)", R"({"key":42,"key": "[REDACTED]")"},
           // No string started, or another member: nothing to hide.
           Case{R"({"key":)", R"({"key":)"},
           Case{R"({"key")", R"({"key")"},
           Case{R"({"key":4)", R"({"key":4)"},
           Case{R"({"apiKey":"shown)", R"({"apiKey":"shown)"},
       }) {
    EXPECT_EQ(Redact(c.in), c.out) << c.in;
    std::string scratch;
    EXPECT_EQ(Redact(c.in, scratch), c.out) << c.in;
  }
}

// A body that parses is logged exactly as the closed-string rule alone makes it, whatever
// it holds that looks like the start of a member.
TEST(Redact, BodiesThatParseAreUnchanged) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {
           Case{R"({"key":"sk_a","plaintext":"p","note":"\"key\":\"x"})",
                R"({"key": "[REDACTED]","plaintext": "[REDACTED]","note":"\"key\":\"x"})"},
           Case{R"({"note":"key\\","key":"sk_\\"})", R"({"note":"key\\","key": "[REDACTED]"})"},
           Case{R"(["key","plaintext",{"key":"a\"b"},"\"key\": \""])",
                R"(["key","plaintext",{"key": "[REDACTED]"},"\"key\": \""])"},
           Case{R"({"deploymentId":"d_1","keys":["key:"]})",
                R"({"deploymentId":"d_1","keys":["key:"]})"},
       }) {
    ASSERT_TRUE(nlohmann::json::accept(c.in)) << c.in;
    EXPECT_EQ(Redact(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velto::zen
