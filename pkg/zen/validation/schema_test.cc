/*
 * Exercises the schema compiler and validator with schemas written in YAML and bodies written in
 * JSON, along with the YAML conversion itself. Most validation cases go through one helper that
 * compiles a shared schema and returns the failures. Whole lists are compared in most of them, so
 * the order of evaluation is tested together with locations and texts.
 */
#include "pkg/zen/validation/schema.h"

#include <gtest/gtest.h>

#include "pkg/json/document.h"
#include "pkg/json/json.h"
#include "pkg/zen/validation/yaml.h"

namespace velto::validation {
namespace {

using JSON = nlohmann::ordered_json;

constexpr std::string_view kDoc = R"(
components:
  schemas:
    Body:
      type: object
      additionalProperties: false
      required: [name, tags]
      properties:
        name: {type: string, minLength: 2, pattern: "^[a-z\u00e9]+$"}
        tags: {type: array, items: {type: string, enum: [a, b]}}
        size: {type: [integer, "null"], format: int64}
        base: {$ref: "#/components/schemas/Base"}
    Base:
      allOf:
        - {type: object, required: [id], properties: {id: {type: integer}}}
        - {type: object, x-note: fine, description: d, example: {id: 1}}
)";

// Compiles the schema afresh for each body and returns the failures in evaluation order. It uses
// EXPECT because ASSERT needs a function returning void; the check before Validate keeps a body
// that failed to parse from being used.
std::vector<SchemaFailure> Check(std::string_view body) {
  auto doc = YamlToJson(kDoc);
  EXPECT_TRUE(doc.ok());
  auto schema = CompiledSchema::Compile(*doc, "#/components/schemas/Body");
  EXPECT_TRUE(schema.ok()) << schema.error().Text();
  auto instance = json::ParseDocument(body);
  EXPECT_TRUE(instance.ok()) << body;
  std::vector<SchemaFailure> out;
  if (instance.ok()) (*schema)->Validate(instance->Root(), out);
  return out;
}

TEST(Schema, EveryKeywordItSupports) {
  // The id 2.0 counts as an integer because its value is whole, and the null size matches the
  // second of its two declared types.
  EXPECT_TRUE(Check(R"({"name":"ab","tags":["a","b"],"size":null,"base":{"id":2.0}})").empty());
  // Two code points in three bytes satisfy minLength 2; one two-byte code point does not.
  EXPECT_TRUE(Check(R"({"name":"\u00e9a","tags":[]})").empty());
  EXPECT_EQ(Check(R"({"name":"\u00e9","tags":[]})"),
            (std::vector<SchemaFailure>{
                {"/properties/name/minLength", "length must be >= 2, but got 1"}}));
  // Each member breaks one rule. In tags, "c" has the right type but is not in the enum, while 1
  // stops at the type and gets no second failure for the enum. The undeclared member is reported
  // last.
  EXPECT_EQ(Check(R"({"name":"A1","tags":["c",1],"size":1.5,"base":{},"extra":0})"),
            (std::vector<SchemaFailure>{
                {"/properties/name/pattern", "'A1' does not match pattern '^[a-z\u00e9]+$'"},
                {"/properties/tags/items/enum", "value must be one of 'a', 'b'"},
                {"/properties/tags/items/type", "expected string, but got integer"},
                {"/properties/size/type", "expected null or integer, but got number"},
                {"/properties/base/$ref/allOf/0/required", "missing property 'id'"},
                {"/additionalProperties", "additional property 'extra' is not allowed"},
            }));
  // Missing members are listed in the order of required, and absent properties add no failures of
  // their own.
  EXPECT_EQ(Check(R"({})"), (std::vector<SchemaFailure>{{"/required", "missing property 'name'"},
                                                        {"/required", "missing property 'tags'"}}));
}

TEST(Schema, HostileBodies) {
  // A 300-digit integer is far beyond 64 bits but still within the range of a double, which ends
  // near 1.8e308.
  const std::string big(300, '9');
  struct Case {
    std::string name, body;
    std::vector<SchemaFailure> want;
  } cases[] = {
      // Integers of any magnitude are integers, and no cast of an out-of-range double happens.
      {"huge integer", R"({"name":"ab","tags":[],"size":)" + big + "}", {}},
      {"huge whole number", R"({"name":"ab","tags":[],"size":1e300})", {}},
      {"huge fraction", R"({"name":"ab","tags":[],"size":-1.5e300})", {}},
      {"tiny number",
       R"({"name":"ab","tags":[],"size":1e-300})",
       {{"/properties/size/type", "expected null or integer, but got number"}}},
      // A repeated key is checked once, with its last value; required is met once.
      {"repeated key, last bad",
       R"({"name":"ab","name":"A","tags":[]})",
       {{"/properties/name/minLength", "length must be >= 2, but got 1"},
        {"/properties/name/pattern", "'A' does not match pattern '^[a-zé]+$'"}}},
      {"repeated key, last good", R"({"name":"A","name":"ab","tags":[]})", {}},
      // Bad UTF-8 reads as U+FFFD, one code point per bad byte.
      {"bad UTF-8",
       "{\"name\":\"a\xff\",\"tags\":[]}",
       {{"/properties/name/pattern", "'a\xef\xbf\xbd' does not match pattern '^[a-zé]+$'"}}},
      {"escaped key", R"({"n\u0061me":"ab","t\u0061gs":["\u0061"]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.body), c.want);
  }

  // 100,000 undeclared members against additionalProperties false: one failure each, in
  // body order, after the declared ones, found in one pass.
  std::string body = R"({"tags":[1])";
  // Adds x0 to x99999, none of them declared. Together with the missing name and the wrongly typed
  // tag this gives 2 + 100,000 failures.
  for (int i = 0; i < 100'000; ++i) body += ",\"x" + std::to_string(i) + "\":0";
  body += "}";
  std::vector<SchemaFailure> out = Check(body);
  ASSERT_EQ(out.size(), 2u + 100'000u);
  EXPECT_EQ(out[0], (SchemaFailure{"/required", "missing property 'name'"}));
  EXPECT_EQ(out[1],
            (SchemaFailure{"/properties/tags/items/type", "expected string, but got integer"}));
  EXPECT_EQ(out[2],
            (SchemaFailure{"/additionalProperties", "additional property 'x0' is not allowed"}));
  EXPECT_EQ(out.back().reason, "additional property 'x99999' is not allowed");
}

// Refusal has to come from Compile, before any body is seen, and the error must point to the exact
// keyword, also when it is nested below properties. The pattern case uses a lookbehind, which RE2
// does not support.
TEST(Schema, RefusesWhatItDoesNotSupport) {
  struct Case {
    std::string_view doc;
    std::string_view error;
  };
  for (const Case& c : {
           Case{"components: {schemas: {Body: {oneOf: [{type: string}]}}}",
                "unsupported schema keyword 'oneOf' at #/components/schemas/Body/oneOf"},
           Case{"components: {schemas: {Body: {properties: {a: {maxLength: 3}}}}}",
                "unsupported schema keyword 'maxLength' at "
                "#/components/schemas/Body/properties/a/maxLength"},
           Case{"components: {schemas: {Body: {pattern: '(?<=a)b'}}}",
                "invalid pattern at #/components/schemas/Body/pattern"},
           Case{"components: {schemas: {Body: {$ref: '#/components/schemas/Nope'}}}",
                "unresolvable $ref '#/components/schemas/Nope' at #/components/schemas/Body/$ref"},
           Case{"components: {schemas: {Body: {type: text}}}",
                "invalid type at #/components/schemas/Body/type"},
       }) {
    auto doc = YamlToJson(c.doc);
    ASSERT_TRUE(doc.ok()) << c.doc;
    auto schema = CompiledSchema::Compile(*doc, "#/components/schemas/Body");
    ASSERT_FALSE(schema.ok()) << c.doc;
    // Only the beginning is compared, because the pattern error continues with RE2's own
    // explanation.
    EXPECT_EQ(schema.error().Text().substr(0, c.error.size()), c.error);
  }
}

// Compilation ends because Node is registered before its properties are compiled, so the inner
// $ref finds the existing node. Validation ends because each step down the schema also goes one
// level deeper into the body.
TEST(Schema, ReferenceCyclesTerminate) {
  auto doc = YamlToJson(
      "components: {schemas: {Node: {type: object, properties: {next: {$ref: "
      "'#/components/schemas/Node'}}}}}");
  auto schema = CompiledSchema::Compile(*doc, "#/components/schemas/Node");
  ASSERT_TRUE(schema.ok());
  std::vector<SchemaFailure> out;
  auto instance = json::ParseDocument(R"({"next":{"next":{"next":1}}})");
  (*schema)->Validate(instance->Root(), out);
  // The body nests next three times and the innermost value is 1. Every level adds
  // "/properties/next/$ref" to the location, and the type rule of the third one fails.
  EXPECT_EQ(out, (std::vector<SchemaFailure>{
                     {"/properties/next/$ref/properties/next/$ref/properties/next/$ref/type",
                      "expected object, but got integer"}}));
}

TEST(Yaml, ScalarsFollowTheCoreSchema) {
  // Quoting decides between b and a: '1' stays text while 1 becomes a number. 5XX, a usual key for
  // response ranges, must not be taken for a number, and ~ is null.
  auto doc = YamlToJson("a: 1\nb: '1'\nc: 1.5\nd: true\ne: ~\nf: 5XX\ng: [x]\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Encode(*doc), R"({"a":1,"b":"1","c":1.5,"d":true,"e":null,"f":"5XX","g":["x"]})");
  EXPECT_FALSE(YamlToJson("a: [").ok());
  // One sign at most: a sign pair is text, not a number.
  doc = YamlToJson("a: +7\nb: -7\nc: +-5\nd: -+5\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Encode(*doc), R"({"a":7,"b":-7,"c":"+-5","d":"-+5"})");
}

}  // namespace
}  // namespace velto::validation
