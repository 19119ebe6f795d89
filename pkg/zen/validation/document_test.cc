/*
 * Runs small YAML documents through the structural check and through validator creation, comparing
 * the reported texts. The first test calls CheckDocument directly and fixes both the wording and
 * the order of its problems. The second goes through New, where loading, schema compilation or the
 * document check can each refuse the input.
 */
#include "pkg/zen/validation/document.h"

#include <gtest/gtest.h>

#include "pkg/fault/fault.h"
#include "pkg/zen/validation/validator.h"
#include "pkg/zen/validation/yaml.h"

namespace velto::validation {
namespace {

// The vectors must match in order too. The unresolved $ref is expected last, after the servers and
// tags problems, although it is written before them. The 400 response, being a $ref, must not also
// be reported for a missing description. The path key v1/x appears as v1~1x because locations are
// JSON pointers.
TEST(Document, ReportsEveryProblem) {
  auto doc = YamlToJson(R"(
openapi: 3.1.0
info: {title: T}
paths:
  v1/x:
    post:
      security: [{nope: []}]
      requestBody: {required: true}
      responses:
        "200": {content: {}}
        "400": {$ref: "#/components/responses/Missing"}
servers: [{description: s}]
tags: [{description: t}]
)");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(CheckDocument(*doc),
            (std::vector<std::string>{
                "missing required member 'version' at /info",
                "/paths/v1~1x must begin with '/'",
                "missing required member 'content' at /paths/v1~1x/post/requestBody",
                "missing required member 'description' at /paths/v1~1x/post/responses/200",
                "security requirement at /paths/v1~1x/post/security/0 names the undeclared "
                "scheme 'nope'",
                "missing required member 'url' at /servers/0",
                "missing required member 'name' at /tags/0",
                "$ref '#/components/responses/Missing' at /paths/v1~1x/post/responses/400/$ref "
                "does not resolve",
            }));
}

TEST(Document, NewFailsWithTheStartupErrors) {
  struct Case {
    std::string_view yaml;
    std::string_view outer;
    std::string_view contains;
  };
  const std::string_view okPaths =
      "info: {title: T, version: '1'}\n"
      "paths:\n  /a:\n    post:\n      requestBody:\n        content:\n"
      "          application/json: {schema: {$ref: '#/components/schemas/B'}}\n";
  const std::string withOneOf = std::string("openapi: 3.1.0\n") + std::string(okPaths) +
                                "components: {schemas: {B: {oneOf: [{type: string}]}}}\n";
  // The added line is indented by six spaces, so responses stays inside post. B uses only type,
  // which compiles, leaving the missing description as the expected failure.
  const std::string badResponse = std::string("openapi: 3.1.0\n") + std::string(okPaths) +
                                  "      responses: {'200': {}}\n"
                                  "components: {schemas: {B: {type: object}}}\n";
  for (const Case& c : {
           Case{"a: [", "failed to create OpenAPI document", "yaml:"},
           Case{"openapi: 3.0.3\ninfo: {title: T, version: '1'}\npaths: {}\n",
                "failed to create OpenAPI document", "unsupported OpenAPI version 3.0.3"},
           Case{"swagger: '2.0'\n", "failed to create OpenAPI document", "no openapi version"},
           Case{withOneOf, "failed to create validator", "unsupported schema keyword 'oneOf'"},
           Case{badResponse, "openapi document is invalid",
                "missing required member 'description' at /paths/~1a/post/responses/200"},
       }) {
    auto v = New(c.yaml);
    ASSERT_FALSE(v.ok()) << c.yaml;
    // The outer text is looked up in the internal message, while the detailed cause must be in
    // Text().
    std::string internal = fault::InternalMessage(v.error());
    EXPECT_NE(internal.find(c.outer), std::string::npos) << internal;
    EXPECT_NE(v.error().Text().find(c.contains), std::string::npos) << v.error().Text();
  }
}

}  // namespace
}  // namespace velto::validation
