// The whole client stack (traced wrapper, Connect client, header injector, libcurl
// transport) against a Connect server we did not write: the Node peer of
// test/peers/connect.
#include "gen/rpc/ctrl/ctrltest/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gen/proto/ctrl/v1/ctrlv1connect/deployment.connect.h"
#include "gen/rpc/ctrl/connect_client.h"
#include "pkg/base/basetest/basetest.h"
#include "pkg/base/basetest/sockets.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"
#include "pkg/rpc/interceptor/interceptor.h"

namespace velto::ctrl {
namespace {

using connect::Code;
using nlohmann::json;
using std::chrono::milliseconds;

// Returns null after reporting the failure, because ASSERT_* works only in functions that return
// void. Each caller therefore checks for null itself before it uses the peer.
std::unique_ptr<ctrltest::Peer> StartPeer() {
  auto peer = ctrltest::Peer::Start();
  if (!peer.ok()) {
    ADD_FAILURE() << peer.error().Text();
    return nullptr;
  }
  return std::move(*peer);
}

// The Connect client without the tracing wrapper. The injector goes in first and extra is
// appended, so a test can add an option such as a read limit and still send the Authorization
// header.
std::shared_ptr<ctrlv1connect::DeployServiceClient> Inner(
    const std::string& base, const std::string& token = "tok",
    std::vector<connect::ClientOption> extra = {}) {
  auto auth = interceptor::NewHeaderInjector({{"Authorization", "Bearer " + token}});
  EXPECT_TRUE(auth.ok());
  std::vector<connect::ClientOption> options = {connect::WithInterceptors({*auth})};
  options.insert(options.end(), extra.begin(), extra.end());
  return ctrlv1connect::NewDeployServiceClient(connect::NewHTTPClient(), base, options);
}

// The stack as the routes use it, behind the plain interface: Inner with the token "tok", wrapped
// so that each call gets a span.
std::shared_ptr<DeployServiceClient> Client(const std::string& base,
                                            std::vector<connect::ClientOption> extra = {}) {
  return NewConnectDeployServiceClient(Inner(base, "tok", std::move(extra)));
}

// Only the project id varies. The peer in echo mode answers "dep_" plus that id, which lets a test
// tell whose answer it got.
ctrlv1::CreateDeploymentRequest Request(const std::string& projectId) {
  ctrlv1::CreateDeploymentRequest req;
  req.set_project_id(projectId);
  req.set_environment_slug("production");
  req.set_docker_image("nginx:1");
  req.mutable_git_commit()->set_branch("main");
  req.set_app_id("app_1");
  req.set_trigger(ctrlv1::DEPLOYMENT_TRIGGER_API);
  req.set_triggered_by("key_1");
  return req;
}

// Returns the values of one header from a request that the peer recorded. The record keeps headers
// as a list of name and value pairs, so a header sent twice gives two values and an absent one
// gives an empty list.
std::vector<std::string> HeaderValues(const json& entry, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& pair : entry.at("headers")) {
    std::string n = pair.at(0).get<std::string>();
    // Names are compared without regard to case, as in HTTP. The lengths must be compared first,
    // because std::equal reads as many characters from name as n has.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      out.push_back(pair.at(1).get<std::string>());
    }
  }
  return out;
}

TEST(Peer, BaseURLTable) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  struct Case {
    std::string base;
    std::string wantPath;
    bool ok;
  };
  const Case cases[] = {
      {peer->url(), "/ctrl.v1.DeployService/CreateDeployment", true},
      {peer->url() + "/", "/ctrl.v1.DeployService/CreateDeployment", true},
      {peer->url() + "///", "/ctrl.v1.DeployService/CreateDeployment", true},
      // A path is kept; the peer serves no prefix, so it answers 404: unimplemented.
      {peer->url() + "/api//", "/api/ctrl.v1.DeployService/CreateDeployment", false},
  };
  for (const auto& c : cases) {
    // Empties the record, so that the one request checked below is the one of this row.
    ASSERT_TRUE(peer->Reset().IsNil());
    auto resp = Client(c.base)->CreateDeployment(Context::Background(), Request("p"));
    EXPECT_EQ(resp.ok(), c.ok) << c.base;
    if (!c.ok) {
      EXPECT_EQ(connect::CodeOf(resp.error()), Code::kUnimplemented) << c.base;
    }
    auto got = peer->Received();
    ASSERT_TRUE(got.ok());
    // The peer records a request even when it answers 404, so the path can be checked in the
    // failing row too.
    ASSERT_EQ(got->size(), 1u) << c.base;
    EXPECT_EQ((*got)[0].at("path"), c.wantPath) << c.base;
  }
}

TEST(Peer, UnusableBaseURLFailsEachCallAsUnavailable) {
  // A text without a scheme, a scheme other than HTTP, and an IPv6 address whose bracket is not
  // closed. No peer is started, as none of them can lead to one.
  for (std::string base : {"not a url", "ftp://127.0.0.1:1", "http://[::1"}) {
    auto client = Client(base);  // building never fails
    // The second call shows that the first failure left the client in the same state: it fails
    // again in the same way.
    for (int i = 0; i < 2; ++i) {
      auto resp = client->CreateDeployment(Context::Background(), Request("p"));
      ASSERT_FALSE(resp.ok()) << base;
      EXPECT_EQ(connect::CodeOf(resp.error()), Code::kUnavailable) << base;
    }
  }
}

TEST(Peer, HeaderTable) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  // The injector configured with a lower-case name still sends "Authorization", once.
  auto auth = interceptor::NewHeaderInjector({{"authorization", "Bearer s3cret"}});
  ASSERT_TRUE(auth.ok());
  auto client = NewConnectDeployServiceClient(ctrlv1connect::NewDeployServiceClient(
      connect::NewHTTPClient(), peer->url(), {connect::WithInterceptors({*auth})}));

  ASSERT_TRUE(client->CreateDeployment(Context::Background(), Request("p1")).ok());
  // The first call has no deadline and this one has 30 s, so the timeout header should be missing
  // from the first record and present in the second.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(client->CreateDeployment(ctx, Request("p2")).ok());
  cancel();

  auto got = peer->Received();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  struct Want {
    const char* name;
    std::vector<std::string> values;
  };
  // An empty list demands that the header is absent. That covers compression, which this client
  // does not offer, the trace header, and Expect and Transfer-Encoding, which libcurl can add to a
  // POST on its own.
  for (const auto& entry : *got) {
    EXPECT_EQ(entry.at("httpMethod"), "POST");
    for (const auto& w :
         {Want{"Authorization", {"Bearer s3cret"}}, Want{"Content-Type", {"application/proto"}},
          Want{"Connect-Protocol-Version", {"1"}}, Want{"Content-Encoding", {}},
          Want{"Accept-Encoding", {}}, Want{"Connect-Content-Encoding", {}},
          Want{"Traceparent", {}}, Want{"Expect", {}}, Want{"Transfer-Encoding", {}}}) {
      EXPECT_EQ(HeaderValues(entry, w.name), w.values) << w.name;
    }
    // The header goes out under its canonical spelling.
    bool canonical = false;
    // HeaderValues ignores case, so the exact spelling needs this separate look at the raw names.
    for (const auto& pair : entry.at("headers")) canonical |= pair.at(0) == "Authorization";
    EXPECT_TRUE(canonical);
  }
  // No deadline, no timeout header; with 30 s left, a value just under 30000.
  EXPECT_TRUE(HeaderValues((*got)[0], "Connect-Timeout-Ms").empty());
  auto timeout = HeaderValues((*got)[1], "Connect-Timeout-Ms");
  ASSERT_EQ(timeout.size(), 1u);
  long ms = std::stol(timeout[0]);
  // The lower bound is loose to allow for a slow machine, yet it still catches a value sent in
  // seconds: 30 would fail. The upper bound is the whole deadline, since the time left can only
  // shrink.
  EXPECT_GT(ms, 1000);
  EXPECT_LE(ms, 30000);
  // The peer's runtime read it as the time left to it.
  long seen = (*got)[1].at("timeoutMs").get<long>();
  EXPECT_GT(seen, 1000);
  // The peer counts from the value in the header, so it can have no more time left than was sent.
  EXPECT_LE(seen, ms);
}

TEST(Peer, RequestBytesAsThePeerDecodesThem) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  auto req = Request("proj_1");
  // Too large for 32 bits, so a field cut to that width would show up as another number.
  req.mutable_git_commit()->set_timestamp(1700000000000);
  req.mutable_git_commit()->set_commit_sha("abc");
  ASSERT_TRUE(Client(peer->url())->CreateDeployment(Context::Background(), req).ok());
  auto got = peer->Received();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // Compares what another protobuf implementation made of the bytes, so it tests field numbers and
  // types rather than a round trip through our own code. The timestamp is a quoted string because
  // protobuf's JSON form writes 64-bit integers that way.
  EXPECT_EQ((*got)[0].at("request"),
            json::parse(R"({"projectId":"proj_1","environmentSlug":"production",
                "dockerImage":"nginx:1","gitCommit":{"commitSha":"abc",
                "timestamp":"1700000000000","branch":"main"},"appId":"app_1",
                "trigger":"DEPLOYMENT_TRIGGER_API","triggeredBy":"key_1"})"));
}

TEST(Peer, ErrorDecodingTable) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  // One client serves the whole table, so each row also shows that the bad answers before it did
  // not spoil the client. The limit of 1024 bytes matters to the row "200 too large", whose body
  // has 4096.
  auto client = Client(peer->url(), {connect::WithReadMaxBytes(1024)});
  // A CreateDeploymentResponse with deployment_id "d" and an unknown field 99.
  std::string withUnknown = "CgFkmAYH";  // base64 of 0a 01 64 98 06 07
  struct Case {
    const char* name;
    json behavior;
    bool ok;
    // Looked at only when the call fails; the rows that succeed hold kUnknown as a filler.
    Code code;
    std::string text;  // empty: not checked
  };
  // The rows fix which evidence counts. A code in a JSON error body wins over the HTTP status:
  // permission_denied despite 500. Without one the status decides: 404 is unimplemented, 503
  // unavailable, 401 unauthenticated, 500 unknown. Under status 200, HTML is unknown, while JSON,
  // an undecodable body or an unrequested encoding is internal. An empty protobuf body is valid
  // and means a message with no field set, so that row succeeds.
  const Case cases[] = {
      {"connect not_found",
       {{"kind", "error"}, {"code", "not_found"}, {"message", "gone"}},
       false,
       Code::kNotFound,
       "not_found: gone"},
      {"connect unauthenticated",
       {{"kind", "error"}, {"code", "unauthenticated"}},
       false,
       Code::kUnauthenticated,
       "unauthenticated"},
      {"connect failed_precondition",
       {{"kind", "error"}, {"code", "failed_precondition"}},
       false,
       Code::kFailedPrecondition,
       ""},
      {"connect resource_exhausted",
       {{"kind", "error"}, {"code", "resource_exhausted"}},
       false,
       Code::kResourceExhausted,
       ""},
      {"json code beats status",
       {{"kind", "raw"},
        {"status", 500},
        {"contentType", "application/json"},
        {"body", R"({"code":"permission_denied","message":"no"})"}},
       false,
       Code::kPermissionDenied,
       "permission_denied: no"},
      {"404 without connect body",
       {{"kind", "raw"}, {"status", 404}, {"contentType", "text/plain"}, {"body", "nope"}},
       false,
       Code::kUnimplemented,
       "unimplemented: HTTP status 404"},
      {"503 from a proxy",
       {{"kind", "raw"}, {"status", 503}, {"contentType", "text/html"}, {"body", "<p>down</p>"}},
       false,
       Code::kUnavailable,
       ""},
      {"401 empty", {{"kind", "raw"}, {"status", 401}}, false, Code::kUnauthenticated, ""},
      {"500 json without code",
       {{"kind", "raw"}, {"status", 500}, {"contentType", "application/json"}, {"body", "{}"}},
       false,
       Code::kUnknown,
       ""},
      {"200 html",
       {{"kind", "raw"}, {"status", 200}, {"contentType", "text/html"}, {"body", "<p>"}},
       false,
       Code::kUnknown,
       ""},
      {"200 json",
       {{"kind", "raw"}, {"status", 200}, {"contentType", "application/json"}, {"body", "{}"}},
       false,
       Code::kInternal,
       ""},
      {"200 undecodable",
       {{"kind", "raw"},
        {"status", 200},
        {"contentType", "application/proto"},
        {"bodyBase64", "//8="}},
       false,
       Code::kInternal,
       ""},
      {"200 gzip we never asked for",
       {{"kind", "raw"},
        {"status", 200},
        {"contentType", "application/proto"},
        {"body", ""},
        {"headers", {{"Content-Encoding", "gzip"}}}},
       false,
       Code::kInternal,
       ""},
      {"200 too large",
       {{"kind", "raw"},
        {"status", 200},
        {"contentType", "application/proto"},
        {"body", std::string(4096, 'x')}},
       false,
       Code::kResourceExhausted,
       ""},
      {"200 empty body",
       {{"kind", "raw"}, {"status", 200}, {"contentType", "application/proto"}},
       true,
       Code::kUnknown,
       ""},
      {"200 unknown fields",
       {{"kind", "raw"},
        {"status", 200},
        {"contentType", "application/proto"},
        {"bodyBase64", withUnknown}},
       true,
       Code::kUnknown,
       ""},
  };
  for (const auto& c : cases) {
    // Must come before the call, as the peer answers with the behaviour it was last given.
    ASSERT_TRUE(peer->SetBehavior(c.behavior).IsNil()) << c.name;
    auto resp = client->CreateDeployment(Context::Background(), Request("p"));
    EXPECT_EQ(resp.ok(), c.ok) << c.name << ": " << (resp.ok() ? "" : resp.error().Text());
    if (!resp.ok()) {
      EXPECT_EQ(connect::CodeOf(resp.error()), c.code) << c.name << ": " << resp.error().Text();
      if (!c.text.empty()) {
        EXPECT_EQ(resp.error().Text(), c.text) << c.name;
      }
    }
  }
  // The answers that succeed carry what they should.
  ASSERT_TRUE(peer->SetBehavior({{"kind", "raw"},
                                 {"status", 200},
                                 {"contentType", "application/proto"},
                                 {"bodyBase64", withUnknown}})
                  .IsNil());
  // The table only showed that this answer is accepted. Here the known field is read as well, to
  // show that skipping the unknown one did not disturb it.
  auto resp = client->CreateDeployment(Context::Background(), Request("p"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->deployment_id(), "d");
  ASSERT_TRUE(
      peer->SetBehavior({{"kind", "success"}, {"response", {{"deploymentId", "d_9"}}}}).IsNil());
  resp = client->CreateDeployment(Context::Background(), Request("p"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->deployment_id(), "d_9");
}

TEST(Peer, RefusedConnectionIsUnavailable) {
  std::string url;
  {
    auto peer = StartPeer();  // take a loopback port, then free it
    ASSERT_NE(peer, nullptr);
    // Copied out because the peer is destroyed at the end of this block. Its destructor waits for
    // the process to exit, so nothing listens at this URL when the call is made.
    url = peer->url();
  }
  auto resp = Client(url)->CreateDeployment(Context::Background(), Request("p"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(connect::CodeOf(resp.error()), Code::kUnavailable) << resp.error().Text();
}

TEST(Peer, ADelayCutShortByTheCallersTimeoutEndsWithoutASuccess) {
  // The peer reads the caller's time-out itself and ends its delay then, as a server that
  // gave up: with an error. A client whose own timer ran late (a loaded machine) took the
  // success it answered before for one that came in time.
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  // The delay is 100 times the 200 ms that the request allows below, so an answer given after the
  // full delay is far from one cut short.
  ASSERT_TRUE(peer->SetBehavior({{"kind", "echo"}, {"delayMs", 20000}}).IsNil());
  // The request is put together by hand and sent through the plain HTTP client. The Connect client
  // would take the time-out from a Context, whose own timer could then end the call before the
  // peer does.
  std::string body;
  ASSERT_TRUE(Request("p").SerializeToString(&body));
  connect::Header header;
  header.Set("Content-Type", "application/proto");
  header.Set("Connect-Protocol-Version", "1");
  header.Set("Connect-Timeout-Ms", "200");
  header.Set("Authorization", "Bearer tok");
  const std::string url = peer->url() + "/ctrl.v1.DeployService/CreateDeployment";
  // No deadline of the client's own: what comes back is the peer's doing.
  auto resp = connect::NewHTTPClient()->Do(
      Context::Background(), connect::HTTPRequest{.url = url, .header = &header, .body = body});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // A Connect unary error travels as a status other than 200 with a JSON body that names the code,
  // so both halves are checked.
  EXPECT_NE(resp->status, 200);
  EXPECT_NE(resp->body.find("deadline_exceeded"), std::string::npos) << resp->body;
}

TEST(Peer, DeadlineAndCancel) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  // Without the deadline or the cancellation each of the first two calls would take 20 s, so
  // ending early can only come from the client's side or from the time-out it sent.
  ASSERT_TRUE(peer->SetBehavior({{"kind", "echo"}, {"delayMs", 20000}}).IsNil());
  auto client = Client(peer->url());

  // The caller's deadline passes while the peer delays.
  auto start = std::chrono::steady_clock::now();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(300));
    auto resp = client->CreateDeployment(ctx, Request("p"));
    cancel();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(connect::CodeOf(resp.error()), Code::kDeadlineExceeded) << resp.error().Text();
    // The code alone is not enough: callers may also test for the Context's own error, so it must
    // still be found inside the RPC error.
    EXPECT_TRUE(errors::Is(resp.error(), DeadlineExceeded()));
  }
  // The caller cancels from another thread.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The call below blocks this thread, so the cancellation has to come from another one. The
    // lambda takes its own copy of cancel.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(300));
      cancel();
    });
    auto resp = client->CreateDeployment(ctx, Request("p"));
    // Joined before the first ASSERT. A failed ASSERT returns at once, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(connect::CodeOf(resp.error()), Code::kCanceled) << resp.error().Text();
    EXPECT_TRUE(errors::Is(resp.error(), Canceled()));
  }
  // Both ended long before the peer's 20 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  // A Context that has already ended sends nothing.
  ASSERT_TRUE(peer->Reset().IsNil());
  // The record was emptied just before, so an empty record at the end proves that neither this
  // call nor the one with the expired deadline reached the peer.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = client->CreateDeployment(done, Request("p"));
  EXPECT_EQ(connect::CodeOf(resp.error()), Code::kCanceled);
  // A time-out of 0 has run out before the call starts, which must give the deadline's code and
  // not the one for cancellation.
  auto [expired, cancel2] = WithTimeout(Context::Background(), milliseconds(0));
  resp = client->CreateDeployment(expired, Request("p"));
  cancel2();
  EXPECT_EQ(connect::CodeOf(resp.error()), Code::kDeadlineExceeded);
  auto got = peer->Received();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // The client is still good afterwards.
  ASSERT_TRUE(peer->SetBehavior({{"kind", "echo"}}).IsNil());
  // The same client that saw a time-out, a cancellation and two calls that were not sent. A
  // connection left in a bad state by those would show here.
  auto ok = client->CreateDeployment(Context::Background(), Request("after"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->deployment_id(), "dep_after");
}

TEST(Peer, ConnectionsAreReused) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  auto client = Client(peer->url());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client->CreateDeployment(Context::Background(), Request("p")).ok());
  }
  auto got = peer->Received();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 20u);
  // remotePort is this client's end of the connection as the peer sees it, so one port for all 20
  // requests means one TCP connection.
  for (const auto& entry : *got) EXPECT_EQ(entry.at("remotePort"), (*got)[0].at("remotePort"));
}

// A pooled connection that the server closed while idle is not a failure of the next call.
TEST(Peer, ConnectionClosedByServerWhileIdle) {
  // Closes idle connections after 100 ms, so the test does not have to sit through the default of
  // 5000 ms in each round.
  auto peer = ctrltest::Peer::Start({.keepAliveMs = 100});
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  auto client = Client((*peer)->url());
  int lastPort = 0;
  for (int round = 0; round < 3; ++round) {
    // The first round has no earlier connection to wait for. In later rounds the peer must have
    // reported the close before the next call, or the call might still catch the old connection
    // open and prove nothing.
    if (lastPort != 0) {
      ASSERT_TRUE((*peer)->WaitClosed(lastPort, std::chrono::seconds(30)).IsNil());
    }
    auto resp = client->CreateDeployment(Context::Background(), Request("p"));
    ASSERT_TRUE(resp.ok()) << round << ": " << resp.error().Text();
    auto got = (*peer)->Received();
    ASSERT_TRUE(got.ok());
    // The record is not cleared between rounds, so it grows by one each time: 1, 2, 3. A call that
    // reached the peer twice would break the count.
    ASSERT_EQ(got->size(), static_cast<size_t>(round + 1));
    // The last entry belongs to the call just made.
    int port = got->back().at("remotePort").get<int>();
    EXPECT_NE(port, lastPort);  // a new connection replaced the closed one
    lastPort = port;
  }
}

// After a burst of concurrent calls, the peer closes the connections once they are idle.
// The client closes its side of each, even those it has no call for (none stays in
// CLOSE-WAIT), and the next call dials again.
TEST(Peer, ConnectionsThePeerClosedAreClosedHere) {
  constexpr int kThreads = 8;
  auto peer = ctrltest::Peer::Start({.keepAliveMs = 300});
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  const int peerPort = std::stoi((*peer)->url().substr((*peer)->url().rfind(':') + 1));
  // Slow answers, so that the calls overlap and take several connections.
  ASSERT_TRUE((*peer)->SetBehavior({{"kind", "echo"}, {"delayMs", 500}}).IsNil());
  auto client = Client((*peer)->url());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Threads only count their successes; the check is made after the joins, because a failed
      // ASSERT in here would leave just this lambda and not the test.
      if (client->CreateDeployment(Context::Background(), Request("p")).ok()) ++good;
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(good.load(), kThreads);
  auto got = (*peer)->Received();
  ASSERT_TRUE(got.ok());
  std::set<int> ports;
  // A set, since calls may have shared a connection and each port needs only one wait. The number
  // of connections is not asserted, because it depends on how far the calls overlapped.
  for (const auto& entry : *got) ports.insert(entry.at("remotePort").get<int>());
  for (int port : ports) {
    ASSERT_TRUE((*peer)->WaitClosed(port, std::chrono::seconds(30)).IsNil()) << port;
  }
  // The waits above concern the peer's end of each connection. This one looks at the sockets
  // towards the peer's port and gives the client time to notice the closes, without making a call
  // that could trigger the clean-up.
  EXPECT_TRUE(basetest::Eventually([&] { return basetest::SocketsTo(peerPort).empty(); },
                                   std::chrono::seconds(30)))
      << basetest::SocketsTo(peerPort).size() << " of " << ports.size() << " sockets still open";

  // Empties the record, so that entry 0 below is the new call and not one of the burst.
  ASSERT_TRUE((*peer)->Reset().IsNil());
  auto resp = client->CreateDeployment(Context::Background(), Request("after"));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->deployment_id(), "dep_after");
  got = (*peer)->Received();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // A port that none of the burst's connections had shows that the call went out on a new one.
  EXPECT_EQ(ports.count((*got)[0].at("remotePort").get<int>()), 0u);
}

// The peer goes away and comes back on the same port, twice: while it is away each call
// fails as unavailable, however often it is asked; once it is back the next call succeeds
// (the connection to the peer that went away is not used again).
TEST(Peer, CallsSucceedAgainEachTimeThePeerComesBack) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  const std::string url = peer->url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // This one client lives through both restarts, since its recovery is what is tested; a new
  // client for each round would start without old connections.
  auto client = Client(url);
  ASSERT_TRUE(client->CreateDeployment(Context::Background(), Request("before")).ok());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Runs the destructor, which returns only when the process has exited. So the calls below find
    // nobody listening, and the port can be taken again afterwards.
    peer.reset();
    // The first call may still find the old connection in the pool, while the second comes after
    // that failure; both must end with the same code.
    for (int i = 0; i < 2; ++i) {
      auto resp = client->CreateDeployment(Context::Background(), Request("away"));
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(connect::CodeOf(resp.error()), Code::kUnavailable) << resp.error().Text();
    }
    auto back = ctrltest::Peer::Start({.port = port});
    ASSERT_TRUE(back.ok()) << back.error().Text();
    // Hands the new process to peer, so that the next round's reset stops this one.
    peer = std::move(*back);
    auto resp = client->CreateDeployment(Context::Background(), Request("back"));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->deployment_id(), "dep_back");
  }
}

// The mode of local runs: every CreateDeployment gets a new id.
TEST(Peer, NewIdMode) {
  auto peer = ctrltest::Peer::Start({.mode = "new-id"});
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  auto client = Client((*peer)->url());
  // Both calls send the same project id. In echo mode both would get "dep_p", so two different ids
  // show that the mode took effect.
  auto a = client->CreateDeployment(Context::Background(), Request("p"));
  auto b = client->CreateDeployment(Context::Background(), Request("p"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->deployment_id().starts_with("d_")) << a->deployment_id();
  EXPECT_NE(a->deployment_id(), b->deployment_id());
}

// Repeats the wrapper's rule for errors with ones that came over the wire, where the fake client
// of the unit test hands over ready-made values.
TEST(Peer, TracedWrapperKeepsErrorsUnchanged) {
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  tracingtest::Recorder recorder;
  auto client = Client(peer->url());
  ASSERT_TRUE(
      peer->SetBehavior({{"kind", "error"}, {"code", "not_found"}, {"message", "x"}}).IsNil());
  auto resp = client->CreateDeployment(Context::Background(), Request("p"));
  ASSERT_FALSE(resp.ok());
  // The text is the code, a colon and the message. The second error is sent without a message, and
  // its text is then the code alone.
  EXPECT_EQ(resp.error().Text(), "not_found: x");
  ASSERT_TRUE(peer->SetBehavior({{"kind", "error"}, {"code", "unauthenticated"}}).IsNil());
  resp = client->CreateDeployment(Context::Background(), Request("p"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "unauthenticated");
  auto spans = recorder.Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "DeployService.CreateDeployment");
  // Spans come in the order of the calls: the first is the not_found answer, which leaves the
  // status unset, and the second the unauthenticated one, which is a failure.
  EXPECT_EQ(spans[0].status, tracing::StatusCode::kUnset);
  EXPECT_EQ(spans[1].status, tracing::StatusCode::kError);
  EXPECT_EQ(spans[1].statusDescription, "unauthenticated");
}

// 32 threads x 200 calls through one client: every answer belongs to its own request and
// every request carries exactly one Authorization header.
TEST(Peer, ConcurrentCallsNeverCross) {
  constexpr int kThreads = 32;
  constexpr int kCalls = 200;
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  auto client = Client(peer->url());
  // Counted apart, so that a call that failed is not mistaken for an answer that went to the wrong
  // caller. Atomic, because the threads add to them at the same time.
  std::atomic<int> failures{0}, mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique for each thread and call: thread 3 sends "t3_17" in its call 17 and must get
        // "dep_t3_17". Any other id means that two calls were mixed up.
        std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Each call has its own deadline, so the Context timers of many threads run at once; 60 s
        // is meant to be out of reach even on a slow machine.
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
        auto resp = client->CreateDeployment(ctx, Request(id));
        cancel();
        if (!resp.ok()) {
          ++failures;
        } else if (resp->deployment_id() != "dep_" + id) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  auto got = peer->Received();
  ASSERT_TRUE(got.ok());
  // 32 x 200 = 6400 requests, so none was lost and none was sent a second time.
  ASSERT_EQ(got->size(), static_cast<size_t>(kThreads * kCalls));
  std::set<std::string> projects;
  for (const auto& entry : *got) {
    // Compares the whole list, so a missing header fails just as a doubled one does.
    EXPECT_EQ(HeaderValues(entry, "Authorization"), std::vector<std::string>{"Bearer tok"});
    projects.insert(entry.at("request").at("projectId").get<std::string>());
  }
  // As many different ids as records: no request's body was replaced by that of another one.
  EXPECT_EQ(projects.size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace velto::ctrl
