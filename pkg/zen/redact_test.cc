#include "pkg/zen/redact.h"

#include <gtest/gtest.h>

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
                "garbage \"key\": \"[REDACTED]\" \xff\xfe \"key\":\"unterminated"},
           // A backslash does not take a line feed with it, so the string never closes.
           Case{"{\"key\":\"a\\\n\"}", "{\"key\":\"a\\\n\"}"},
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

}  // namespace
}  // namespace velto::zen
