#include "pkg/zen/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace velto::zen {
namespace {

struct Case {
  std::string_view in;
  std::string_view out;
};

// `text` with every quoted `name` written as `spelled` instead, except in the replacement
// text, which always writes the name plainly.
std::string Respell(std::string_view text, std::string_view name, std::string_view spelled) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const std::string replacement = quoted + ": \"[REDACTED]\"";
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, replacement.size(), replacement) == 0) {
      out += replacement;
      at += replacement.size();
    } else if (text.compare(at, quoted.size(), quoted) == 0) {
      out += "\"" + std::string(spelled) + "\"";
      at += quoted.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Members that close, and text around them.
const Case kRules[] = {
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
    // Bytes that are not UTF-8 inside the secret are the secret's all the same.
    Case{"{\"key\":\"sk_live_\xff\xfe_secret\"}", R"({"key": "[REDACTED]"})"},
    Case{"{\"plaintext\":\"\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\"}",
         R"({"plaintext": "[REDACTED]"})"},
    // Raw line feeds (not JSON, but the string goes on) and every escape JSON has.
    Case{"{\"key\":\"sk\nlive\n\nsecret\",\"n\":1}", R"({"key": "[REDACTED]","n":1})"},
    Case{R"({"key":"sk\u0000\n\t\/\"\\\b\f\r\ud83d\ude00x","n":1})",
         R"({"key": "[REDACTED]","n":1})"},
};

// A body cut inside the secret's string (a client that cut its body, or a malformed one)
// still never shows the secret: from the member on, the rest is the secret.
const Case kNeverClose[] = {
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
    // Bytes that are not UTF-8, cut after them or inside them.
    Case{"{\"key\":\"sk_live_\xff\xfe_secret", R"({"key": "[REDACTED]")"},
    Case{"{\"key\":\"sk_live_\xff", R"({"key": "[REDACTED]")"},
    Case{"{\"plaintext\":\"p\xf0\x9f\x98", R"({"plaintext": "[REDACTED]")"},
    // Line feeds: raw ones, and more of them after a backslash and a line feed.
    Case{"{\"key\":\"sk\nline two\nline three", R"({"key": "[REDACTED]")"},
    Case{"{\"key\":\"sk\\\nline two\nline three\n\"}\n", R"({"key": "[REDACTED]")"},
    Case{"{\"plaintext\":\"\xff\\\n\xfe\n\\\n\\", R"({"plaintext": "[REDACTED]")"},
    // What follows a backslash and a line feed is still the string's.
    Case{"{\"plaintext\":\"p\\\n\",\"name\":\"ci\"}", R"({"plaintext": "[REDACTED]")"},
    // Beside members that close, in either order and for both names.
    Case{R"({"key":"a","plaintext":"p)", R"({"key": "[REDACTED]","plaintext": "[REDACTED]")"},
    Case{R"({"plaintext":"p","key":"sk)", R"({"plaintext": "[REDACTED]","key": "[REDACTED]")"},
    Case{R"({"key":42,"key":"sk)", R"({"key":42,"key": "[REDACTED]")"},
    // No string started, or another member: nothing to hide.
    Case{R"({"key":)", R"({"key":)"},
    Case{R"({"key")", R"({"key")"},
    Case{R"({"key":4)", R"({"key":4)"},
    Case{R"({"apiKey":"shown)", R"({"apiKey":"shown)"},
};

// Bodies that parse, with text that looks like the start of a member.
const Case kParse[] = {
    Case{R"({"key":"sk_a","plaintext":"p","note":"\"key\":\"x"})",
         R"({"key": "[REDACTED]","plaintext": "[REDACTED]","note":"\"key\":\"x"})"},
    Case{R"({"note":"key\\","key":"sk_\\"})", R"({"note":"key\\","key": "[REDACTED]"})"},
    Case{R"(["key","plaintext",{"key":"a\"b"},"\"key\": \""])",
         R"(["key","plaintext",{"key": "[REDACTED]"},"\"key\": \""])"},
    Case{R"({"deploymentId":"d_1","keys":["key:"]})", R"({"deploymentId":"d_1","keys":["key:"]})"},
};

TEST(Redact, Rules) {
  for (const Case& c : kRules) {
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

TEST(Redact, StringsThatNeverCloseAreRedactedToTheEnd) {
  for (const Case& c : kNeverClose) {
    EXPECT_EQ(Redact(c.in), c.out) << c.in;
    std::string scratch;
    EXPECT_EQ(Redact(c.in, scratch), c.out) << c.in;
  }
}

// A body that parses is logged exactly as the closed-string rule alone makes it, whatever
// it holds that looks like the start of a member.
TEST(Redact, BodiesThatParseAreUnchanged) {
  for (const Case& c : kParse) {
    ASSERT_TRUE(nlohmann::json::accept(c.in)) << c.in;
    EXPECT_EQ(Redact(c.in), c.out) << c.in;
  }
}

// A JSON reader reads a name with \u escapes in it as the name itself: every spelling is the
// same member, in every case above, whether the body parses, was cut or is no JSON at all.
// The replacement writes the name plainly.
TEST(Redact, EverySpellingOfANameIsThatName) {
  struct Spelling {
    std::string_view name;
    std::string_view spelled;
  };
  for (const Spelling& sp : {
           Spelling{"key", R"(k\u0065y)"},
           Spelling{"key", R"(\u006bey)"},
           Spelling{"key", R"(\u006Bey)"},
           Spelling{"key", R"(ke\u0079)"},
           Spelling{"key", R"(\u006b\u0065\u0079)"},
           Spelling{"plaintext", R"(plain\u0074ext)"},
           Spelling{"plaintext", R"(\u0070laintext)"},
           Spelling{"plaintext", R"(plaintex\u0074)"},
           Spelling{"plaintext", R"(\u0070\u006C\u0061\u0069\u006E\u0074\u0065\u0078\u0074)"},
       }) {
    for (std::span<const Case> table :
         {std::span<const Case>(kRules), std::span<const Case>(kNeverClose),
          std::span<const Case>(kParse)}) {
      for (const Case& c : table) {
        const std::string in = Respell(c.in, sp.name, sp.spelled);
        const std::string out = Respell(c.out, sp.name, sp.spelled);
        if (nlohmann::json::accept(c.in)) {
          ASSERT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(c.in)) << in;
        }
        EXPECT_EQ(Redact(in), out) << in;
        std::string scratch;
        EXPECT_EQ(Redact(in, scratch), out) << in;
      }
    }
  }
}

TEST(Redact, EscapedNames) {
  for (const Case& c : {
           // The requests that were logged verbatim.
           Case{R"({"deploymentId":"d_demoready","k\u0065y":"QZX25Q"})",
                R"({"deploymentId":"d_demoready","key": "[REDACTED]"})"},
           Case{R"({"deploymentId":"d_demoready","\u006bey":"QZX25Q"})",
                R"({"deploymentId":"d_demoready","key": "[REDACTED]"})"},
           Case{R"({"plain\u0074ext":"velto_s3cret","id":1})",
                R"({"plaintext": "[REDACTED]","id":1})"},
           // Cut short, or no JSON around it.
           Case{R"({"k\u0065y":"QZX25Q)", R"({"key": "[REDACTED]")"},
           Case{"k=1 \"ke\\u0079\" :\n\"QZX\xff\" tail \"pl\\u0061intext\":\"p\\\nq\nr",
                "k=1 \"key\": \"[REDACTED]\" tail \"plaintext\": \"[REDACTED]\""},
           // Other names, as a JSON reader reads them: upper case, longer, an escaped
           // backslash (the name holds the six characters), escapes that are not escapes.
           Case{R"({"K\u0065y":"a","\u004bey":"b","k\u0065ys":"c","k\\u0065y":"d"})",
                R"({"K\u0065y":"a","\u004bey":"b","k\u0065ys":"c","k\\u0065y":"d"})"},
           Case{R"({"k\u00g5y":"a","k\u065y":"b","k\U0065y":"c","k\x65y":"d"})",
                R"({"k\u00g5y":"a","k\u065y":"b","k\U0065y":"c","k\x65y":"d"})"},
           // A value that is no string, and the escaped name inside another string.
           Case{R"({"\u006bey":5,"note":"\"k\u0065y\":\"x"})",
                R"({"\u006bey":5,"note":"\"k\u0065y\":\"x"})"},
       }) {
    EXPECT_EQ(Redact(c.in), c.out) << c.in;
  }
  // What a JSON reader reads in the first three: the very members redaction exists for.
  EXPECT_TRUE(nlohmann::json::parse(R"({"k\u0065y":"x"})").contains("key"));
  EXPECT_TRUE(nlohmann::json::parse(R"({"plain\u0074ext":"x"})").contains("plaintext"));
  // Escapes elsewhere do not make a body without either name a copy.
  const std::string_view plain = R"({"name":"caf\u00e9 \u003ck\u0065y\u003e","n":"\u006bey!"})";
  std::string scratch;
  EXPECT_EQ(Redact(plain, scratch).data(), plain.data());
}

}  // namespace
}  // namespace velto::zen
