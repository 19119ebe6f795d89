#include "pkg/zen/validation/schema.h"

#include <gtest/gtest.h>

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

std::vector<SchemaFailure> Check(std::string_view body) {
  auto doc = YamlToJson(kDoc);
  EXPECT_TRUE(doc.ok());
  auto schema = CompiledSchema::Compile(*doc, "#/components/schemas/Body");
  EXPECT_TRUE(schema.ok()) << schema.error().Text();
  auto instance = json::Parse(body);
  EXPECT_TRUE(instance.ok()) << body;
  std::vector<SchemaFailure> out;
  (*schema)->Validate(*instance, out);
  return out;
}

TEST(Schema, EveryKeywordItSupports) {
  EXPECT_TRUE(Check(R"({"name":"ab","tags":["a","b"],"size":null,"base":{"id":2.0}})").empty());
  // Two code points in three bytes satisfy minLength 2; one two-byte code point does not.
  EXPECT_TRUE(Check(R"({"name":"\u00e9a","tags":[]})").empty());
  EXPECT_EQ(Check(R"({"name":"\u00e9","tags":[]})"),
            (std::vector<SchemaFailure>{
                {"/properties/name/minLength", "length must be >= 2, but got 1"}}));
  EXPECT_EQ(Check(R"({"name":"A1","tags":["c",1],"size":1.5,"base":{},"extra":0})"),
            (std::vector<SchemaFailure>{
                {"/properties/name/pattern", "'A1' does not match pattern '^[a-z\u00e9]+$'"},
                {"/properties/tags/items/enum", "value must be one of 'a', 'b'"},
                {"/properties/tags/items/type", "expected string, but got integer"},
                {"/properties/size/type", "expected null or integer, but got number"},
                {"/properties/base/$ref/allOf/0/required", "missing property 'id'"},
                {"/additionalProperties", "additional property 'extra' is not allowed"},
            }));
  EXPECT_EQ(Check(R"({})"), (std::vector<SchemaFailure>{{"/required", "missing property 'name'"},
                                                        {"/required", "missing property 'tags'"}}));
}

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
    EXPECT_EQ(schema.error().Text().substr(0, c.error.size()), c.error);
  }
}

TEST(Schema, ReferenceCyclesTerminate) {
  auto doc = YamlToJson(
      "components: {schemas: {Node: {type: object, properties: {next: {$ref: "
      "'#/components/schemas/Node'}}}}}");
  auto schema = CompiledSchema::Compile(*doc, "#/components/schemas/Node");
  ASSERT_TRUE(schema.ok());
  std::vector<SchemaFailure> out;
  (*schema)->Validate(*json::Parse(R"({"next":{"next":{"next":1}}})"), out);
  EXPECT_EQ(out, (std::vector<SchemaFailure>{
                     {"/properties/next/$ref/properties/next/$ref/properties/next/$ref/type",
                      "expected object, but got integer"}}));
}

TEST(Yaml, ScalarsFollowTheCoreSchema) {
  auto doc = YamlToJson("a: 1\nb: '1'\nc: 1.5\nd: true\ne: ~\nf: 5XX\ng: [x]\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Encode(*doc), R"({"a":1,"b":"1","c":1.5,"d":true,"e":null,"f":"5XX","g":["x"]})");
  EXPECT_FALSE(YamlToJson("a: [").ok());
}

}  // namespace
}  // namespace velto::validation
