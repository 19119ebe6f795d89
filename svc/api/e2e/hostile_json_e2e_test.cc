// Request bodies built to hurt, sent to the real `api` binary: each gets its answer (a 400
// with the validation table's texts, or the normal answer when the body is acceptable), never
// a 500, and the server answers the next request as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gen/rpc/ctrl/ctrltest/peer.h"
#include "pkg/json/document.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/seed.h"
#include "svc/api/e2e/world_test.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Large enough for the largest body below.
constexpr int kBodyLimit = 16 << 20;
constexpr const char* kGet = "/v1/deploy.getDeployment";
constexpr const char* kCreate = "/v1/deploy.createDeployment";

std::string Config(const std::string& ctrlURL) { return BaseConfig(ctrlURL, kBodyLimit); }

class HostileJsonE2ETest : public WorldTest {
 protected:
  // The base set-up has to come first, because the configuration needs the peer's URL. The program
  // is started only when Ready() holds after it.
  void SetUp() override {
    WorldTest::SetUp();
    if (Ready()) StartApi(Config(peer_->url()));
  }

  // Sends the bytes of `body` unchanged, malformed UTF-8 included, with the token whose key may
  // read and create in every project. A refusal is then down to the body and not to a missing
  // permission.
  HttpResponse Post(const std::string& path, const std::string& body) {
    return Http(
        "POST", api_->URL(path), body,
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + world_.goodToken}});
  }

  // `extra` is pasted in before the closing brace without escaping, so it must be empty or start
  // with a comma and hold whole members: `,"gitCommit":{"timestamp":1e300}` adds gitCommit as the
  // last member.
  std::string CreateBody(const std::string& extra) {
    return R"({"project":")" + world_.project1Slug +
           R"(","app":"frontend","branch":"main","environmentSlug":"production",)"
           R"("dockerImage":"ghcr.io/acme/web:1.2")" +
           extra + "}";
  }

  // The server still serves a plain request after whatever came before.
  void ExpectStillServing() {
    // Checked with EXPECT, so a failure is recorded and the caller still goes on to its next case.
    HttpResponse r = Post(kGet, R"({"deploymentId":")" + world_.readyDeploymentID + R"("})");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
  }
};

TEST_F(HostileJsonE2ETest, EveryHostileBodyGetsItsAnswerAndTheServerGoesOn) {
  const std::string ready = world_.readyDeploymentID;
  // This is 10^399 written out: a 1 and 399 zeros make 400 digits, while the largest double is
  // about 1.8 * 10^308.
  const std::string digits400 = "1" + std::string(399, '0');
  const std::string getSchema =
      "POST request body for '/v1/deploy.getDeployment' failed to "
      "validate schema";
  const std::string createSchema =
      "POST request body for '/v1/deploy.createDeployment' failed "
      "to validate schema";
  // Each opened bracket is closed again, so the text is well formed and its depth is the reason to
  // refuse it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The names m0 to m99999 all differ, so this body is about the number of members and not about
  // repeated keys.
  std::string manyMembers = R"({"deploymentId":")" + ready + "\"";
  for (int i = 0; i < 100'000; ++i) manyMembers += ",\"m" + std::to_string(i) + "\":" + "1";
  manyMembers += "}";

  // A 200 case leaves the three texts empty and they are not compared. In a 400 case an empty
  // location means that the errors array must be present and empty.
  struct Case {
    std::string name;
    std::string path, body;
    int status;
    std::string detail;
    std::string location, message;  // the single entry of errors, for 400 answers
  };
  // Texts are compared in full, so a new wording in the validator fails here. The case at the
  // limit counts the outer object as one level: kMaxNestingDepth - 1 arrays inside it reach
  // kMaxNestingDepth exactly. In the pattern case the byte 0xff comes back as U+FFFD, written as
  // ef bf bd. The body cut off after `fals` holds no space, yet the expected message names one.
  const std::vector<Case> cases = {
      {"1e999 in the schema'd field", kGet, R"({"deploymentId":1e999})", 400, getSchema,
       "unavailable", "json: cannot decode number 1e999 into value of type float64"},
      {"-1e999 elsewhere", kGet, R"({"deploymentId":")" + ready + R"(","x":{"y":[-1e999]}})", 400,
       getSchema, "unavailable", "json: cannot decode number -1e999 into value of type float64"},
      {"400-digit integer in the schema'd field", kCreate,
       CreateBody(R"(,"gitCommit":{"timestamp":)" + digits400 + "}"), 400, createSchema,
       "unavailable", "json: cannot decode number " + digits400 + " into value of type float64"},
      {"400-digit integer elsewhere", kGet,
       R"({"deploymentId":")" + ready + R"(","n":-)" + digits400 + "}", 400, getSchema,
       "unavailable", "json: cannot decode number -" + digits400 + " into value of type float64"},
      // A whole number within a double is an integer to the schema, but no 64-bit timestamp.
      {"1e300 as the timestamp", kCreate, CreateBody(R"(,"gitCommit":{"timestamp":1e300})"), 400,
       "The request body is invalid. The request body was not valid JSON.", "", ""},
      {"deep nesting", kGet, R"({"deploymentId":")" + ready + R"(","x":)" + deep + "}", 400,
       getSchema, "unavailable", "invalid character '[' exceeded max depth"},
      {"nesting at the limit", kGet,
       R"({"deploymentId":")" + ready + R"(","x":)" +
           std::string(velto::json::kMaxNestingDepth - 1, '[') +
           std::string(velto::json::kMaxNestingDepth - 1, ']') + "}",
       200, "", "", ""},
      {"100,000 members", kGet, manyMembers, 200, "", "", ""},
      {"bad UTF-8 in the schema'd field", kGet, "{\"deploymentId\":\"d_\xff\"}", 400, getSchema,
       "/properties/deploymentId/pattern",
       "'d_\xef\xbf\xbd' does not match pattern '^d_[a-zA-Z0-9]+$'"},
      {"bad UTF-8 elsewhere", kGet,
       R"({"deploymentId":")" + ready + "\",\"note\":\"\xc0\xaf\xed\xa0\x80\"}", 200, "", "", ""},
      {"repeated key: the last is checked and bound", kGet,
       R"({"deploymentId":"not valid","deploymentId":")" + ready + "\"}", 200, "", "", ""},
      {"repeated key: the last breaks the pattern", kGet,
       R"({"deploymentId":")" + ready + R"(","deploymentId":"../x"})", 400, getSchema,
       "/properties/deploymentId/pattern", "'../x' does not match pattern '^d_[a-zA-Z0-9]+$'"},
      {"another spelling of the key cannot replace the checked value", kGet,
       R"({"deploymentId":")" + ready + R"(","DEPLOYMENTID":"d_other"})", 200, "", "", ""},
      {"truncated", kGet, R"({"deploymentId":")" + ready, 400, getSchema, "unavailable",
       "unexpected end of JSON input"},
      {"truncated after a colon", kGet, R"({"deploymentId":)", 400, getSchema, "unavailable",
       "unexpected end of JSON input"},
      {"truncated inside a literal", kGet, R"({"deploymentId":fals)", 400, getSchema, "unavailable",
       "invalid character ' ' in literal false (expecting 'e')"},
      {"not JSON at all", kGet, "deploymentId=d_1", 400, getSchema, "unavailable",
       "invalid character 'd' looking for beginning of value"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Post(c.path, c.body);
    // A wrong status ends the whole table, since the checks below choose their expectations by the
    // expected status.
    ASSERT_EQ(r.status, c.status) << r.error << r.body.substr(0, 2000);
    // With exceptions turned off, an answer that is not JSON gives a discarded value, which the
    // next check reports together with the text.
    auto answer = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << r.body.substr(0, 2000);
    if (c.status == 200) {
      // The id shows which value the handler used: with a repeated key, or with `DEPLOYMENTID` set
      // to d_other, the answer must still be the ready deployment.
      EXPECT_EQ(answer["data"]["id"], ready) << r.body.substr(0, 2000);
    } else {
      EXPECT_EQ(answer["error"]["status"], 400);
      EXPECT_EQ(answer["error"]["title"], "Bad Request");
      EXPECT_EQ(answer["error"]["detail"], c.detail);
      if (c.location.empty()) {
        // A missing member would read as null, which does not equal an empty array, so the server
        // must really send `[]`.
        EXPECT_EQ(answer["error"]["errors"], json::array());
      } else {
        // This has to be fatal, because the lines below index element 0.
        ASSERT_EQ(answer["error"]["errors"].size(), 1u) << r.body.substr(0, 2000);
        EXPECT_EQ(answer["error"]["errors"][0]["location"], c.location);
        EXPECT_EQ(answer["error"]["errors"][0]["message"], c.message);
        EXPECT_FALSE(answer["error"]["errors"][0].contains("fix"));
      }
    }
    ExpectStillServing();
  }
  EXPECT_TRUE(api_->process().Running());
  // A process can outlive a panic that it caught, so its error output is searched as well.
  EXPECT_TRUE(LinesWith(api_->process().Stderr(), "panic").empty());
}

// Numbers beyond a double, repeated, bad UTF-8 and deep nesting in large bodies at once, from
// several clients: every answer is the clean 400, and the server serves on.
TEST_F(HostileJsonE2ETest, LargeHostileBodiesFromSeveralClients) {
  // Each round adds 10 bytes, a string of one bad byte and the number 1e308, so the body is about
  // 2 MB and stays under kBodyLimit. 1e308 still fits a double; the last element, 1e999, is the
  // one that does not, so the answer depends on reading to the end.
  std::string body = R"({"deploymentId":")" + world_.readyDeploymentID + R"(","x":[)";
  for (int i = 0; i < 200'000; ++i) body += "\"\xff\",1e308,";
  body += "1e999]}";
  std::vector<std::thread> clients;
  // Sized before the threads start and never resized, so each client can write its own element
  // without a lock. `i` is captured by value because the loop goes on changing it, and the
  // elements are read after all joins.
  std::vector<HttpResponse> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = Post(kGet, body); });
  }
  for (auto& t : clients) t.join();
  for (const HttpResponse& r : answers) {
    ASSERT_EQ(r.status, 400) << r.error << r.body.substr(0, 2000);
    auto answer = json::parse(r.body);
    EXPECT_EQ(answer["error"]["errors"][0]["message"],
              "json: cannot decode number 1e999 into value of type float64");
  }
  ExpectStillServing();
}

}  // namespace
}  // namespace velto::e2e
