/*
 * Checks the fast readers against the full JSON parser, so that taking the short route never
 * changes a result for the sample texts. Accepted arrays must decode to the same list both ways,
 * and declined ones must leave the output alone. The last test goes through NullHealthcheck::Scan,
 * where the choice between the two routes is made.
 */
#include "pkg/db/types/fastjson.h"

#include <gtest/gtest.h>

#include "pkg/db/types/types.h"
#include "pkg/json/json.h"

namespace velto::dbtype::internal {
namespace {

TEST(FastStringArray, AgreesWithTheFullParser) {
  const char* accepted[] = {"[]",
                            " [ ] ",
                            R"(["a"])",
                            R"([ "a" , "b c" ])",
                            R"(["\"q\"","\\","\/","\b\f\n\r\t"])",
                            R"(["\u00e9\u20ac","\ud83d\ude00"])",
                            "[\"h\xc3\xa9\"]"};
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    std::vector<std::string> fast;
    ASSERT_TRUE(FastStringArray(text, fast));
    auto full = json::Parse(text);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(fast, full->get<std::vector<std::string>>());
  }
  // Covers cut-off input, a trailing comma, trailing text, other JSON types, an unknown escape, a
  // lone low surrogate and a raw newline inside a string.
  const char* declined[] = {"",   "[",         "[\"a\"",        "[\"a\",]",   "[1]",  "[\"a\"] x",
                            "{}", "[\"\\x\"]", "[\"\\udc00\"]", "[\"a\nb\"]", "null", "[null]"};
  for (const char* text : declined) {
    // The old content shows that a declined text does not even clear the output.
    std::vector<std::string> out{"keep"};
    EXPECT_FALSE(FastStringArray(text, out)) << text;
    EXPECT_EQ(out, std::vector<std::string>{"keep"});
  }
}

TEST(FastFlatObject, MembersInOrderAndRefusals) {
  std::vector<std::string> seen;
  EXPECT_TRUE(FastFlatObject(R"({"a":"x","b":-12,"c":null})", [&](std::string_view k, FlatValue v) {
    // Records the variant index: 0 is null, 1 a string and 2 an integer.
    seen.push_back(std::string(k) + "=" + std::to_string(v.index()));
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "c=0"}));
  // Accepts every member, so each refusal below comes from the reader and not from the callback.
  auto any = [](std::string_view, FlatValue) { return true; };
  for (const char* text : {R"({"a":1.5})", R"({"a":[1]})", R"({"a":{}})", R"({"a":true})",
                           R"({"a":01})", R"({"a":1e3})", R"({"a":1,})", R"({"a" 1})"}) {
    EXPECT_FALSE(FastFlatObject(text, any)) << text;
  }
}

TEST(Healthcheck, FastAndFullPathsAgree) {
  // Same document with members in another order, white space and an unknown member: the
  // last takes the full parser, which ignores unknown members.
  const char* texts[] = {
      R"({"method":"GET","path":"/h","intervalSeconds":1,"timeoutSeconds":2,"failureThreshold":3,"initialDelaySeconds":4})",
      R"({ "path" : "/h", "method":"GET", "initialDelaySeconds":4, "failureThreshold":3, "timeoutSeconds":2, "intervalSeconds":1 })",
      R"({"method":"GET","path":"/h","intervalSeconds":1,"timeoutSeconds":2,"failureThreshold":3,"initialDelaySeconds":4,"extra":true})",
  };
  for (const char* text : texts) {
    NullHealthcheck h;
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the scan succeeded.
    ASSERT_FALSE(h.Scan(mysql::Value(text))) << text;
    ASSERT_TRUE(h.Valid);
    EXPECT_EQ(*h.Healthcheck, (Healthcheck{"GET", "/h", 1, 2, 3, 4})) << text;
  }
}

}  // namespace
}  // namespace velto::dbtype::internal
