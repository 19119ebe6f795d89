// The whole program: the real `api` binary against the private MariaDB server and the Node
// Connect peer standing in for the control plane, over real HTTP on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "gen/rpc/ctrl/ctrltest/peer.h"
#include "pkg/fault/fault.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/rbac/rbac.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/seed.h"
#include "svc/api/e2e/world_test.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Config() hands this limit to the program, and the oversized cases send one byte more than it as
// padding. The expected 413 text spells out 4096, so a change here must be made in those strings
// too.
constexpr int kBodyLimit = 4096;
constexpr const char* kDocs = "https://velto.dev/docs/errors/";
// Nine letters or digits must follow "req_", and the closing quote is part of the pattern, so a
// shorter or a longer id does not match.
const std::regex kRequestIDPattern(R"("requestId":"req_[A-Za-z0-9]{9}")");

// Opened in binary mode so that the bytes can be compared exactly with what the program serves. A
// file that cannot be opened gives an empty string and no error, so callers must check for that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body with its request id checked and replaced by "REQ".
std::string MaskRequestID(const std::string& body) {
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. Without a match the failure is recorded and the body comes back unmasked, so the
  // caller's comparison fails too.
  EXPECT_TRUE(std::regex_search(body, kRequestIDPattern)) << body;
  return std::regex_replace(body, kRequestIDPattern, R"("requestId":"REQ")");
}

// Builds the expected error answer as text, so that comparing it also pins the order of the keys.
// Dumping title and detail through json quotes and escapes them. With withErrors an empty "errors"
// list stands between detail and status, as the 400 and 413 rows of the table expect; otherwise
// the key is absent. The request id is already "REQ", to compare with a body that went through
// MaskRequestID.
std::string Problem(int status, const std::string& title, const std::string& type,
                    const std::string& detail, bool withErrors) {
  json e = json::object();
  std::string out = R"({"error":{"detail":)" + json(detail).dump();
  if (withErrors) out += R"(,"errors":[])";
  out += R"(,"status":)" + std::to_string(status) + R"(,"title":)" + json(title).dump() +
         R"(,"type":")" + kDocs + type + R"("},"meta":{"requestId":"REQ"}})";
  return out;
}

// Logging is sampled at 1.0 because the tests look for the log lines of single requests. The
// metrics port is left as a placeholder; a test reads the real number from metricsPort().
std::string Config(const std::string& ctrlURL, bool metrics = true) {
  std::string c =
      BaseConfig(ctrlURL, kBodyLimit) + "\n[observability.logging]\nsample_rate = 1.0\n";
  if (metrics) c += "\n[observability.metrics]\nprometheus_port = {{metrics_port}}\n";
  return c;
}

// One program, one peer and one seeded world per test.
class ApiE2ETest : public WorldTest {
 protected:
  // Hides the base class's StartApi, which takes the configuration text. A test that needs further
  // sections must therefore name WorldTest::StartApi, as the tracing test does.
  void StartApi(bool metrics = true) { WorldTest::StartApi(Config(peer_->url(), metrics)); }

  // An empty token sends no Authorization header at all. The headers are taken by value because
  // the content type and the key are appended to them.
  HttpResponse Post(const std::string& path, const std::string& body, const std::string& token,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return Http("POST", api_->URL(path), body, headers);
  }

  // The extra text goes in as it is before the closing brace, so it must begin with a comma, as in
  // `,"gitCommit":{...}`. The slug and the app are not escaped either, so they must not hold
  // quotes or backslashes.
  std::string CreateBody(const std::string& projectSlug, const std::string& app,
                         const std::string& extra = "") {
    return R"({"project":")" + projectSlug + R"(","app":")" + app +
           R"(","branch":"main","environmentSlug":"production","dockerImage":"ghcr.io/acme/web:1.2")" +
           extra + "}";
  }

  // The CreateDeployment calls the peer has received so far.
  std::vector<json> CreateCalls() {
    // Tests poll this through WaitUntil, and each poll asks the peer again. If the peer cannot be
    // asked, the test is marked as failed even when a later poll succeeds, and the empty list
    // reads as no calls yet.
    auto got = peer_->Received();
    EXPECT_TRUE(got.ok());
    std::vector<json> out;
    if (!got.ok()) return out;
    for (const auto& entry : *got) {
      if (entry.value("path", "") == "/ctrl.v1.DeployService/CreateDeployment")
        out.push_back(entry);
    }
    return out;
  }
};

TEST_F(ApiE2ETest, PublicRoutesHealthAndMetrics) {
  StartApi();

  HttpResponse r = Http("GET", api_->URL("/v1/liveness"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(MaskRequestID(r.body),
            R"({"data":{"message":"we're cooking"},"meta":{"requestId":"REQ"}})");

  r = Http("GET", api_->URL("/openapi.yaml"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/yaml");
  const std::string doc = ReadFile(VELTO_OPENAPI_YAML);
  // Must be fatal: searching for an empty string succeeds at position 0, so with an unreadable
  // file the check that the reference page embeds the document would pass without proving
  // anything.
  ASSERT_FALSE(doc.empty());
  EXPECT_TRUE(r.body == doc) << "the served document differs from openapi.yaml";

  r = Http("GET", api_->URL("/reference"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html");
  EXPECT_NE(r.body.find(doc), std::string::npos);
  EXPECT_NE(r.body.find(R"(integrity="sha384-)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(crossorigin="anonymous")"), std::string::npos);

  for (const char* path : {"/health/live", "/health/ready", "/health/startup"}) {
    r = Http("GET", api_->URL(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n") << path;
  }

  // Unknown routes are the multiplexer's business.
  EXPECT_EQ(Http("GET", api_->URL("/v1/nothing")).status, 404);
  // The path exists, but for POST, so the answer is 405 and not the 404 of an unknown path.
  EXPECT_EQ(Http("GET", api_->URL("/v1/deploy.getDeployment")).status, 405);

  // The request is counted once its answer is written, which the client may see first.
  EXPECT_EQ(api_->WaitForMetric(
                R"(velto_http_requests_total{method="GET",path="/v1/liveness",status="200"})", 1),
            1);
  // The counter and the histogram are read from the metrics listener, which has a port of its own
  // and speaks plain HTTP.
  r = Http("GET", "http://127.0.0.1:" + std::to_string(api_->metricsPort()) + "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("velto_http_request_latency_seconds_bucket"), std::string::npos);
  EXPECT_NE(r.body.find("process_resident_memory_bytes"), std::string::npos);

  // No wide event for health requests; one for the liveness request.
  api_->process().Signal(SIGTERM);
  // The log is read only after the program has exited. By then it is complete, so finding no
  // health line means that none was written, and not that it was still to come.
  ASSERT_EQ(api_->process().Wait(60s), 0);
  const std::string log = api_->process().Stderr();
  EXPECT_TRUE(LinesWith(log, "GET /health/").empty());
  EXPECT_FALSE(LinesWith(log, "GET /v1/liveness").empty());
  // Lines logged once start-up added the base attributes carry the instance made then.
  static const std::regex instance(
      R"(instance\.id=ins_[A-Za-z0-9]{9} instance\.platform=e2e instance\.region=local )"
      R"(instance\.version=)");
  auto ctrlLine = LinesWith(log, "Control plane clients initialized");
  // Fatal, since the lines below index the first entry.
  ASSERT_EQ(ctrlLine.size(), 1u);
  EXPECT_NE(ctrlLine[0].find("url=" + peer_->url()), std::string::npos) << ctrlLine[0];
  EXPECT_TRUE(std::regex_search(ctrlLine[0], instance)) << ctrlLine[0];
  // An empty list would let this loop pass unnoticed; the check above that liveness lines exist
  // rules that out.
  for (const auto& line : LinesWith(log, "GET /v1/liveness")) {
    EXPECT_TRUE(std::regex_search(line, instance)) << line;
  }
}

// Follows two creations through the program and compares what the peer received with what the
// caller sent, then checks with a key of narrower rights that a refused request is not forwarded.
// The calls are read back in order of arrival, so the requests must stay sequential for calls[0]
// and calls[1] to be the right ones.
TEST_F(ApiE2ETest, CreateDeploymentForwardsExactlyTheRequestFields) {
  StartApi(false);

  // The CLI names itself; the commit carries only its sha.
  HttpResponse r =
      Post("/v1/deploy.createDeployment",
           CreateBody(world_.project1Slug, "frontend", R"(,"gitCommit":{"commitSha":"abc123"})"),
           world_.goodToken, {{"X-Velto-Client", "velto-cli/1.4.0"}});
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // The expected id is "dep_" followed by the project's id, while the request named only the slug.
  // A match thus also shows that the slug was resolved to the right project.
  EXPECT_EQ(MaskRequestID(r.body), R"({"data":{"deploymentId":"dep_)" + world_.project1ID +
                                       R"("},"meta":{"requestId":"REQ"}})");

  // Any other client, and every commit field.
  r = Post(
      "/v1/deploy.createDeployment",
      CreateBody(
          world_.project2Slug, "backend",
          R"(,"gitCommit":{"commitSha":"def","commitMessage":"fix: <things> & more",)"
          R"("authorHandle":"octo","authorAvatarUrl":"https://example.test/a.png","timestamp":1700000000000})"),
      world_.goodToken, {{"X-Velto-Client", "velto-cli"}});
  EXPECT_EQ(r.status, 201) << r.body;

  auto calls = CreateCalls();
  ASSERT_EQ(calls.size(), 2u);
  // Both sides are parsed, so the order of keys does not matter, but an extra or a missing field
  // fails. The slugs have become ids, the top-level branch has moved into gitCommit, and
  // triggeredBy is the id of the key, not the key itself. The client header "velto-cli/1.4.0"
  // gives the CLI trigger.
  EXPECT_EQ(calls[0]["request"],
            json::parse(R"({"projectId":")" + world_.project1ID +
                        R"(","environmentSlug":"production","dockerImage":"ghcr.io/acme/web:1.2",)"
                        R"("gitCommit":{"commitSha":"abc123","branch":"main"},"appId":")" +
                        world_.app1ID + R"(","trigger":"DEPLOYMENT_TRIGGER_CLI","triggeredBy":")" +
                        world_.goodKeyID + R"("})"));
  // The client header "velto-cli", without a slash and version, counts as an API caller. The
  // timestamp went in as a number and is expected as a string, which is how protobuf's JSON form
  // writes 64-bit integers. The `<`, `>` and `&` of the commit message must arrive unchanged.
  EXPECT_EQ(
      calls[1]["request"],
      json::parse(
          R"({"projectId":")" + world_.project2ID +
          R"(","environmentSlug":"production","dockerImage":"ghcr.io/acme/web:1.2",)"
          R"("gitCommit":{"commitSha":"def","commitMessage":"fix: <things> & more","authorHandle":"octo",)"
          R"("authorAvatarUrl":"https://example.test/a.png","timestamp":"1700000000000","branch":"main"},)"
          R"("appId":")" +
          world_.app2ID + R"(","trigger":"DEPLOYMENT_TRIGGER_API","triggeredBy":")" +
          world_.goodKeyID + R"("})"));
  bool sawToken = false;
  for (const auto& h : calls[0]["headers"]) {
    // HTTP header names ignore case, so the comparison must too. The value expected is the
    // program's own control plane token, not the key the caller sent.
    if (strcasecmp(h[0].get<std::string>().c_str(), "authorization") == 0) {
      EXPECT_EQ(h[1], "Bearer " + ctrlToken_);
      sawToken = true;
    }
  }
  // Without this the test would pass when the header is missing, because the check inside the loop
  // would never run.
  EXPECT_TRUE(sawToken) << calls[0]["headers"].dump();

  // A key limited to project1 creates there, and not in project2.
  r = Post("/v1/deploy.createDeployment", CreateBody(world_.project1Slug, "frontend"),
           world_.limitedToken);
  EXPECT_EQ(r.status, 201) << r.body;
  r = Post("/v1/deploy.createDeployment", CreateBody(world_.project2Slug, "backend"),
           world_.limitedToken);
  EXPECT_EQ(r.status, 403) << r.body;
  // Two calls from before plus the limited key's creation in project1 make three. The 403 answer
  // added none, so permission is checked before the control plane is called.
  EXPECT_EQ(CreateCalls().size(), 3u);
}

TEST_F(ApiE2ETest, GetDeploymentMapsStatusAndHostnames) {
  StartApi(false);
  HttpResponse r =
      Post("/v1/deploy.getDeployment", R"({"deploymentId":")" + world_.readyDeploymentID + R"("})",
           world_.goodToken);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // Compared as text, so both the order of the keys and the order of the two hostnames count.
  EXPECT_EQ(MaskRequestID(r.body), R"({"data":{"hostnames":[")" + world_.hostname1 + R"(",")" +
                                       world_.hostname2 + R"("],"id":")" +
                                       world_.readyDeploymentID +
                                       R"(","status":"READY"},"meta":{"requestId":"REQ"}})");

  r = Post("/v1/deploy.getDeployment",
           R"({"deploymentId":")" + world_.pendingDeploymentID + R"("})", world_.goodToken);
  EXPECT_EQ(r.status, 200) << r.body;
  // A deployment without hostnames leaves the key out; an empty list in its place would fail here.
  EXPECT_EQ(MaskRequestID(r.body), R"({"data":{"id":")" + world_.pendingDeploymentID +
                                       R"(","status":"PENDING"},"meta":{"requestId":"REQ"}})");

  // The limited key reads in project1 only.
  r = Post("/v1/deploy.getDeployment", R"({"deploymentId":")" + world_.readyDeploymentID + R"("})",
           world_.limitedToken);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Post("/v1/deploy.getDeployment",
           R"({"deploymentId":")" + world_.pendingDeploymentID + R"("})", world_.limitedToken);
  EXPECT_EQ(r.status, 403) << r.body;
}

// Sends one request per row and compares status, content type and the whole masked body. After
// that it stops the program and checks the log, so the number of rows that end in a 500 decides
// what the log must hold.
TEST_F(ApiE2ETest, EveryReachableRowOfTheErrorTable) {
  StartApi(false);
  const std::string create = "/v1/deploy.createDeployment";
  const std::string get = "/v1/deploy.getDeployment";
  const std::string body = CreateBody(world_.project1Slug, "frontend");
  // The expected text comes from running the permission check itself against an empty permission
  // set, so it follows the wording of the rbac package. The two alternatives, any project or this
  // one, have to mirror what the create route asks for; if that changes, this must change with it.
  const std::string denial = fault::UserFacingMessage(
      rbac::Check(rbac::Or(rbac::T({"project", "*", "create_deployment"}),
                           rbac::T({"project", world_.project1ID, "create_deployment"})),
                  rbac::PermissionSet{}));
  ASSERT_FALSE(denial.empty());

  struct Case {
    std::string name;
    // A function and not a finished response, so that the request is sent when the loop reaches
    // the row. The control plane rows depend on it: each sets the peer's behaviour just before its
    // own request.
    std::function<HttpResponse()> send;
    int status;
    std::string contentType;
    std::string body;  // with "REQ" for the request id
  };
  const std::string invalidKey = "The provided api key is invalid.";
  std::vector<Case> cases = {
      {"malformed scheme",
       [&] {
         return Http(
             "POST", api_->URL(create), body,
             {{"Content-Type", "application/json"}, {"Authorization", "Basic dXNlcjpwdw=="}});
       },
       400, "application/json",
       Problem(400, "Bad Request", "velto/authentication/malformed",
               "You must provide a valid API key in the Authorization header in the format 'Bearer "
               "API_KEY'. Your authorization header is missing the 'Bearer ' prefix.",
               true)},
      {"unknown key", [&] { return Post(create, body, "sk_unknown_" + world_.suffix); }, 401,
       "application/json",
       Problem(401, "Unauthorized", "velto/authentication/key_not_found",
               invalidKey + " We could not find the requested key.", false)},
      {"key acting for no workspace",
       [&] { return Post(get, R"({"deploymentId":"d_x"})", world_.notRootToken); }, 401,
       "application/json",
       Problem(401, "Unauthorized", "velto/authentication/key_not_found", invalidKey, false)},
      {"disabled key", [&] { return Post(create, body, world_.disabledToken); }, 403,
       "application/json",
       Problem(403, "Key is disabled", "velto/authentication/key_disabled",
               invalidKey + " The key is disabled.", false)},
      {"disabled workspace", [&] { return Post(create, body, world_.wsDisabledToken); }, 403,
       "application/json",
       Problem(403, "Workspace is disabled", "velto/authentication/workspace_disabled",
               invalidKey + " The workspace is disabled.", false)},
      {"missing permission", [&] { return Post(create, body, world_.noPermsToken); }, 403,
       "application/json",
       Problem(403, "Insufficient Permissions", "velto/authentication/insufficient_permissions",
               denial, false)},
      {"unknown project",
       [&] {
         return Post(create, CreateBody("nope-" + world_.suffix, "frontend"), world_.goodToken);
       },
       404, "application/json",
       Problem(404, "Not Found", "velto/data/project_not_found",
               "The requested project or app does not exist.", false)},
      {"unknown app (problem+json accepted)",
       [&] {
         return Post(create, CreateBody(world_.project1Slug, "backend"), world_.goodToken,
                     {{"Accept", "text/html, */*;q=0.8"}});
       },
       404, "application/problem+json",
       Problem(404, "Not Found", "velto/data/project_not_found",
               "The requested project or app does not exist.", false)},
      {"unknown deployment",
       [&] {
         return Post(get, R"({"deploymentId":"d_missing)" + world_.suffix + "\"}",
                     world_.goodToken);
       },
       404, "application/json",
       Problem(404, "Not Found", "velto/data/project_not_found",
               "The requested deployment does not exist or has been deleted.", false)},
      {"deployment of another workspace",
       [&] {
         // This deployment exists, but the answer is word for word that of a missing one, so a
         // caller cannot learn of it. Within the caller's own workspace a lack of permission is a
         // 403 instead.
         return Post(get, R"({"deploymentId":")" + world_.otherDeploymentID + "\"}",
                     world_.goodToken);
       },
       404, "application/json",
       Problem(404, "Not Found", "velto/data/project_not_found",
               "The requested deployment does not exist or has been deleted.", false)},
      {"oversized body on a validated route",
       [&] { return Post(create, std::string(kBodyLimit + 1, ' ') + body, world_.goodToken); }, 413,
       "application/json",
       Problem(413, "Request Entity Too Large", "user/bad_request/request_body_too_large",
               "The request body exceeds the maximum allowed size of 4096 bytes.", true)},
      {"oversized body on liveness",
       [&] { return Http("GET", api_->URL("/v1/liveness"), std::string(kBodyLimit + 1, 'x')); },
       413, "application/json",
       Problem(413, "Request Entity Too Large", "user/bad_request/request_body_too_large",
               "The request body exceeds the maximum allowed size of 4096 bytes.", true)},
  };
  struct CtrlCase {
    const char* code;
    int status;
    std::string title, type, detail;
    bool withErrors;
  };
  // A control plane that rejects the program's credentials gives the caller a 500 and not a 401,
  // since the caller's key was accepted. The peer's own message, "peer says no", appears in none
  // of the expected details.
  for (const CtrlCase& c : std::vector<CtrlCase>{
           {"invalid_argument", 400, "Bad Request", "velto/application/invalid_input",
            "Invalid request for create deployment.", true},
           {"not_found", 404, "Not Found", "velto/data/project_not_found", "Project not found.",
            false},
           {"unauthenticated", 500, "Internal Server Error",
            "velto/application/service_unavailable", "Failed to authenticate with service.", false},
           {"unavailable", 500, "Internal Server Error", "velto/application/service_unavailable",
            "Failed to create deployment.", false},
       }) {
    // The row and the body are copied into the closure, because the vector this loop runs over is
    // gone by the time the request is sent. The rows above can capture by reference, as what they
    // use lives until the end of the test.
    cases.push_back({std::string("control plane ") + c.code,
                     [this, c, body] {
                       EXPECT_FALSE(peer_->SetBehavior({{"method", "CreateDeployment"},
                                                        {"kind", "error"},
                                                        {"code", c.code},
                                                        {"message", "peer says no"}}));
                       return Post("/v1/deploy.createDeployment", body, world_.goodToken);
                     },
                     c.status, "application/json",
                     Problem(c.status, c.title, c.type, c.detail, c.withErrors)});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("content-type"), c.contentType);
    EXPECT_EQ(MaskRequestID(r.body), c.body);
  }

  // A request without credentials is refused by validation, before authentication, with the
  // missing header listed.
  HttpResponse r = Http("POST", api_->URL(create), body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, which is not
  // an object, so the next line stops the test and prints the body. Only the presence of errors is
  // checked here, not their wording.
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc["error"]["status"], 400);
  EXPECT_EQ(doc["error"]["title"], "Bad Request");
  EXPECT_FALSE(doc["error"]["errors"].empty()) << r.body;

  // 500 answers, and only they, are logged as "api error" with their code.
  api_->process().Signal(SIGTERM);
  ASSERT_EQ(api_->process().Wait(60s), 0);
  const std::string log = api_->process().Stderr();
  auto apiErrors = LinesWith(log, "msg=\"api error\"");
  // Two rows end in a 500: the control plane answering "unauthenticated" and "unavailable". Adding
  // another such row raises this number.
  ASSERT_EQ(apiErrors.size(), 2u) << log;
  for (const auto& line : apiErrors) {
    EXPECT_NE(line.find("code=err:velto:application:service_unavailable"), std::string::npos)
        << line;
    EXPECT_NE(line.find("http.status=500"), std::string::npos) << line;
    EXPECT_NE(line.find("workspaceId=" + world_.ws), std::string::npos) << line;
    EXPECT_NE(line.find("http.path=/v1/deploy.createDeployment"), std::string::npos) << line;
  }
  // No key, token or hash is ever logged.
  EXPECT_EQ(log.find(world_.goodToken), std::string::npos);
  EXPECT_EQ(log.find(KeyHash(world_.goodToken)), std::string::npos);
  EXPECT_EQ(log.find(ctrlToken_), std::string::npos);
}

TEST_F(ApiE2ETest, ClientGoneIsRecordedAs499) {
  StartApi(false);
  // Five seconds keep the handler waiting on the control plane while the client disappears.
  // SetBehavior gives something that tests as true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(
      peer_->SetBehavior({{"method", "CreateDeployment"}, {"kind", "echo"}, {"delayMs", 5000}}));
  // The client gives up long before the control plane answers and goes away (a reset; one
  // that only shut its sending side would still be answered).
  const std::string body = CreateBody(world_.project1Slug, "frontend");
  httpservertest::RawClient client(api_->port());
  ASSERT_TRUE(client.Send(
      "POST /v1/deploy.createDeployment HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nAuthorization: Bearer " +
      world_.goodToken + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // The reset must come while the handler waits for the control plane. Once the peer has recorded
  // the call that is certain; an earlier reset could hit the request before it was forwarded.
  ASSERT_TRUE(WaitUntil([&] { return !CreateCalls().empty(); }));
  client.Reset();
  // The wide event of that request ends with status 499 once the handler gives up.
  EXPECT_TRUE(WaitUntil([&] {
    // The log is fetched afresh on each poll, since the line is written only when the request
    // ends.
    for (const auto& line :
         LinesWith(api_->process().Stderr(), "POST /v1/deploy.createDeployment")) {
      if (line.find("http.status_code=499") != std::string::npos) return true;
    }
    return false;
  })) << api_->process().Stderr();
}

TEST_F(ApiE2ETest, SigtermUnderLoadCompletesInFlightRequests) {
  StartApi();
  constexpr int kInFlight = 8;
  // The delay keeps all eight requests open until the signal is sent. If it is made too short,
  // some could finish before it and the test would no longer cover requests in flight.
  ASSERT_FALSE(
      peer_->SetBehavior({{"method", "CreateDeployment"}, {"kind", "echo"}, {"delayMs", 1500}}));
  std::vector<std::future<HttpResponse>> inFlight;
  for (int i = 0; i < kInFlight; ++i) {
    // The async policy is needed: a deferred task would run only at get(), after the signal, and
    // nothing would be in flight.
    inFlight.push_back(std::async(std::launch::async, [this] {
      return Post("/v1/deploy.createDeployment", CreateBody(world_.project1Slug, "frontend"),
                  world_.goodToken);
    }));
  }
  // Every request has reached the control plane before the signal.
  WaitUntil([&] { return CreateCalls().size() >= kInFlight; });
  ASSERT_EQ(CreateCalls().size(), static_cast<size_t>(kInFlight));
  api_->process().Signal(SIGTERM);
  for (auto& f : inFlight) {
    HttpResponse r = f.get();
    EXPECT_EQ(r.status, 201) << r.error << r.body;
  }
  auto status = api_->process().Wait(90s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(api_->process().Stdout(), "");

  // The order of the shutdown, as the log shows it.
  const std::string log = api_->process().Stderr();
  // Each text is searched for from where the one before was found, so an occurrence earlier in the
  // log does not count. The start message is thus expected after the shutdown has begun. The texts
  // must match the log letter by letter. If one is missing, the search goes on from the same place
  // and the others are still checked.
  std::vector<std::string> order = {"runner shutdown signal received", "runner shutting down",
                                    "API server started succesfully", "runner shutdown complete",
                                    "API server shut down successfully"};
  size_t at = 0;
  for (const auto& needle : order) {
    size_t found = log.find(needle, at);
    EXPECT_NE(found, std::string::npos) << needle << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

// With tracing on and the collector down, a stop does not wait for the exporters' retries
// (a minute of them): the flush gives up within its budget (5 s) and says once what it dropped.
// The failed clean-up still makes the exit status 1. How long the stop takes is the point
// here, so it is bounded, with room for a loaded machine: well past the budget, well short of
// the retries.
TEST_F(ApiE2ETest, SigtermWithADeadCollectorStopsWithinTheFlushBudget) {
  TakenPort collector(/*listen=*/false);  // connections are refused
  // Has to be set before the start, because the program gets its environment when it is launched.
  // The port stays bound while `collector` lives, so no other process can begin to answer on it.
  env_["OTEL_EXPORTER_OTLP_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(collector.port);
  WorldTest::StartApi(Config(peer_->url(), /*metrics=*/false) +
                      "\n[observability.tracing]\nsample_rate = 1.0\n");
  // With tracing sampled at 1.0 these requests leave spans behind, so the flush has something to
  // drop.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Http("GET", api_->URL("/v1/liveness")).status, 200);
  }

  api_->process().Signal(SIGTERM);
  // Thirty seconds lies between the 5 s budget and the minute of retries, so a program that sat
  // through the retries would still be running and the wait would return no status.
  auto status = api_->process().Wait(30s);
  ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*status, 1);
  const std::string log = api_->process().Stderr();
  std::vector<std::string> warnings;
  for (const auto& line : LinesWith(log, "telemetry not delivered at shutdown")) {
    // Only warnings are counted; the same text logged at another level does not add to the one
    // line expected.
    if (line.find("level=WARN") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << log;
  EXPECT_NE(warnings[0].find(" spans"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("dropped"), std::string::npos) << warnings[0];
}

TEST_F(ApiE2ETest, ServesHTTPSWithTheConfiguredCertificate) {
  StartTlsApi(Config(peer_->url(), false));
  // A fatal assertion inside a helper ends only the helper, so the test has to look for it and
  // return.
  if (HasFatalFailure()) return;
  // If the URL were plain HTTP, the requests below could succeed without TLS being used at all.
  ASSERT_EQ(api_->URL("/").rfind("https://", 0), 0u);
  HttpResponse r = Http("GET", api_->URL("/v1/liveness"));
  EXPECT_EQ(r.status, 200) << r.error;
  r = Post("/v1/deploy.getDeployment", R"({"deploymentId":")" + world_.readyDeploymentID + R"("})",
           world_.goodToken);
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  api_->process().Signal(SIGTERM);
  ASSERT_EQ(api_->process().Wait(60s), 0);
  auto ctrlLine = LinesWith(api_->process().Stderr(), "Control plane clients initialized");
  ASSERT_EQ(ctrlLine.size(), 1u);
  EXPECT_NE(ctrlLine[0].find("tls_enabled=true"), std::string::npos) << ctrlLine[0];
}

// Runs the program once per broken configuration and expects exit status 1, one recognisable
// message on standard output, and neither secret in either output stream.
TEST_F(ApiE2ETest, StartupFailuresExitOneWithoutSecrets) {
  const std::string secretPassword = "pw-" + world_.suffix + "-SECRET";
  const std::string secretToken = "tok-" + world_.suffix + "-SECRET";
  // The extra text stands after the top-level keys because it may open a table of its own, and in
  // TOML the keys that follow a table header belong to that table. The token is written as a
  // variable reference, so its value reaches the program only through the environment.
  auto base = [&](const std::string& extra, const std::string& primary, int port) {
    return "http_port = " + std::to_string(port) + "\nredis_url = \"r\"\n" + extra +
           "\n[database]\nprimary = \"" + primary + "\"\n[control]\nurl = \"" + peer_->url() +
           "\"\ntoken = \"${VELTO_E2E_CTRL_TOKEN}\"\n";
  };
  std::map<std::string, std::string> env = {{"VELTO_E2E_CTRL_TOKEN", secretToken}};
  const std::string dsn = dsn_;
  // A database that does not answer: a port bound on loopback that accepts nothing.
  TakenPort closed(false);
  // The password is put into the DSN so that an error message quoting the DSN would be caught by
  // the search for secrets.
  const std::string deadDSN = "velto:" + secretPassword +
                              "@tcp(127.0.0.1:" + std::to_string(closed.port) +
                              ")/velto?parseTime=true";
  // A port that is taken.
  TakenPort taken;
  // The rows fail at different points of start-up, and the prefix tells which. A certificate
  // without a key is refused while the configuration is loaded; with both paths given the
  // configuration passes, and reading the files fails instead. The last row writes its
  // configuration by hand, because `base` always includes redis_url.
  struct Case {
    std::string name, config, prefix;
  } cases[] = {
      {"only a certificate", base("[tls]\ncert_file = \"/nonexistent.crt\"", dsn, FreePort()),
       "unable to load config: "},
      {"unreadable TLS files",
       base("[tls]\ncert_file = \"/nonexistent.crt\"\nkey_file = \"/nonexistent.key\"", dsn,
            FreePort()),
       "unable to load TLS config: "},
      {"database down", base("", deadDSN, FreePort()), "unable to create db: "},
      {"API port taken", base("", dsn, taken.port),
       "unable to listen on port " + std::to_string(taken.port) + ": "},
      {"metrics port taken",
       base("[observability.metrics]\nprometheus_port = " + std::to_string(taken.port), dsn,
            FreePort()),
       "unable to listen on port " + std::to_string(taken.port) + ": "},
      {"analytics store DSN refused",
       base("[clickhouse]\nurl = \"ftp://user:" + secretPassword + "@127.0.0.1:1/db\"", dsn,
            FreePort()),
       "unable to create clickhouse: "},
      {"no redis_url",
       "[database]\nprimary = \"" + dsn + "\"\n[control]\nurl = \"x\"\ntoken = \"t\"\n",
       "unable to load config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutcome o = RunApiToEnd(dir_.path(), c.config, env);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // Only the beginning is compared, as what follows depends on the cause the system reports.
    EXPECT_EQ(o.out.rfind(c.prefix, 0), 0u) << o.out;
    EXPECT_TRUE(!o.out.empty() && o.out.back() == '\n') << o.out;
    for (const std::string& secret : {secretPassword, secretToken}) {
      EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
    }
  }
}

}  // namespace
}  // namespace velto::e2e
