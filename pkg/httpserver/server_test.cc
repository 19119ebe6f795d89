// Protocol behaviour of the HTTP server over real loopback sockets.
#include "pkg/httpserver/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>

#include "pkg/base/basetest/basetest.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"

namespace velto::httpserver {
namespace {

using httpservertest::RawClient;
using httpservertest::TestServer;
using namespace std::chrono_literals;

// Returns the raw bytes of the answer, status line and headers included. The request asks for
// "Connection: close", so ReadAll ends when the server closes instead of waiting out the idle
// limit. An empty result means the connection ended without an answer, which the exception and
// write time-out tests compare against. `extra` goes in front of the last header line, so it must
// be whole lines, each ending in CRLF.
std::string Get(int port, std::string_view path, std::string_view extra = "") {
  RawClient c(port);
  c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n");
  return c.ReadAll();
}

// The content type has to be set before WriteHeader, because header changes made after the status
// are not sent. The result of Write is dropped: a handler here has nothing left to do when its
// client is gone.
void Text(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Fixture with the routes shared by the tests. A test adds its own routes to `mux_` first and then
// builds a server on it. As a member, `mux_` outlives the servers that are locals of the test
// body, as the Server constructor taking a ServeMux requires.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.Handle("GET /hello", [](ResponseWriter& w, Request& r) { Text(w, 200, "hello"); });
    mux_.Handle("POST /hello", [](ResponseWriter& w, Request& r) { Text(w, 201, "posted"); });
    // A pattern without a method takes every method, so the answer repeats the method of the
    // request and the pattern that matched: PATCH gives "PATCH /any".
    mux_.Handle("/any",
                [](ResponseWriter& w, Request& r) { Text(w, 200, r.Method + " " + r.Pattern); });
    // Turns the outcome of reading the body into a status the client can see: 413 when the body
    // passed the limit of config(), 400 for other read errors, and 200 with the same bytes when it
    // arrived whole.
    mux_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      std::string body;
      Error err = r.Body().ReadAll(body);
      if (err) {
        Text(w, errors::Is(err, ErrBodyTooLarge()) ? 413 : 400, err.Text());
        return;
      }
      Text(w, 200, body);
    });
    // Joins the path, the query and the matched pattern with "|", so that one comparison shows
    // that the path is decoded while the query stays as it was sent.
    mux_.Handle("GET /path", [](ResponseWriter& w, Request& r) {
      Text(w, 200, r.Path() + "|" + r.RawQuery + "|" + r.Pattern);
    });
  }
  // Base configuration that tests copy and adjust. The 16-byte body limit lets a short literal sit
  // exactly on the limit or one byte past it. Two loops and two starting workers keep the thread
  // count small while still letting connections live on different loops.
  Config config() {
    Config c;
    c.MaxBodyBytes = 16;
    c.IOThreads = 2;
    c.MinWorkers = 2;
    return c;
  }
  ServeMux mux_;
};

TEST_F(ServerTest, RoutesByMethodAndPath) {
  TestServer ts(config(), mux_);
  // `wantStart` must open the answer and `wantIn` may stand anywhere in it; an empty `wantIn`
  // matches every answer. The DELETE row expects HEAD in Allow although no route names it, because
  // a GET route serves HEAD too. In "/pa%74h" the escape %74 is "t", so the path matches "/path",
  // while "%20" in the query is left encoded.
  struct Case {
    std::string request;
    std::string wantStart;
    std::string wantIn;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n", "\r\n\r\nhello"},
      {"POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 201 Created",
       "posted"},
      {"GET /nope HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 404 Not Found",
       "\r\n\r\n404 page not found\n"},
      {"DELETE /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Allow: GET, HEAD, POST\r\n"},
      {"PATCH /any HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "PATCH /any"},
      {"GET /a%20b HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 404", ""},
      {"GET /pa%74h?x=1&y=%20 HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200",
       "/path|x=1&y=%20|GET /path"},
      {"GET http://t/path?q HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200", "/path|q|GET /path"},
  };
  for (const auto& c : cases) {
    RawClient cl(ts.port());
    cl.Send(c.request);
    std::string got = cl.ReadResponse();
    // With a start position of 0, rfind can match at offset 0 alone, which makes it a prefix test:
    // 0 when the answer begins with the text, npos otherwise.
    EXPECT_EQ(got.rfind(c.wantStart, 0), 0u) << c.request << "\n" << got;
    EXPECT_NE(got.find(c.wantIn), std::string::npos) << c.request << "\n" << got;
  }
}

TEST_F(ServerTest, HeadServesHeadersOfGetWithoutBody) {
  TestServer ts(config(), mux_);
  RawClient c(ts.port());
  // HEAD and GET go out in one write, so the start of the GET answer marks where the HEAD answer
  // really ended. Body bytes wrongly sent after the HEAD headers would stand between the two.
  c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  // Both answers, however slowly a loaded machine delivers them.
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // "hello" should occur in the GET body alone, so finding it means that both answers have
  // arrived. If the HEAD answer carried the body, the loop would end early and the last check
  // below would fail.
  while (all.find("hello") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    all += c.ReadAll(200);
  }
  // The first blank line ends the HEAD answer. Its Content-Length is 5, the length of "hello", as
  // GET would announce it. Adding 4 to `end` steps over the two CRLF pairs to the first byte after
  // the headers.
  size_t end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << all;
  std::string head = all.substr(0, end);
  EXPECT_NE(head.find("Content-Length: 5"), std::string::npos) << head;
  // No body after HEAD: the next bytes are the second answer's status line.
  EXPECT_EQ(all.substr(end + 4).rfind("HTTP/1.1 200 OK", 0), 0u) << all;
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  TestServer ts(config(), mux_);
  RawClient c(ts.port());
  // Three requests with different methods, one of them with a body, arrive back to back. The
  // server must take exactly 3 bytes as the body of the second, or "PUT" would be read as part of
  // it and the third answer would be wrong.
  c.Send(
      "GET /any HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "PUT /any HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("GET /any"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("\r\n\r\nabc"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("PUT /any"), std::string::npos);
  // Still open for another request.
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("hello"), std::string::npos);
}

// A handler that never blocks runs on the connection's loop (one thread for the whole
// connection, not a worker); answers keep their order among pipelined requests of both
// kinds; one that throws closes its connection without an answer, and serving goes on.
TEST_F(ServerTest, NonBlockingHandlersRunOnTheLoopInOrder) {
  // Guards both id lists: handlers append from loop and worker threads while the test thread
  // reads. Lists and mutex are declared before the server, so they are destroyed after it and the
  // handlers' references stay valid.
  std::mutex mu;
  std::vector<std::thread::id> fastThreads, slowThreads;
  mux_.Handle(
      "GET /fast",
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          fastThreads.push_back(std::this_thread::get_id());
        }
        Text(w, 200, "fast " + r.RawQuery);
      },
      Blocking::kNever);
  mux_.Handle("GET /slow", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      slowThreads.push_back(std::this_thread::get_id());
    }
    // The pause holds back the second answer long enough for the cheap third request to overtake
    // it if the server did not keep pipelined answers in order.
    std::this_thread::sleep_for(20ms);
    Text(w, 200, "slow " + r.RawQuery);
  });
  mux_.Handle(
      "GET /fastboom", [](ResponseWriter&, Request&) { Panic("boom"); }, Blocking::kNever);
  TestServer ts(config(), mux_);
  RawClient c(ts.port());
  c.Send(
      "GET /fast?1 HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /slow?2 HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /fast?3 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("\r\n\r\nfast 1"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("\r\n\r\nslow 2"), std::string::npos);
  std::string third = c.ReadResponse();
  EXPECT_NE(third.find("\r\n\r\nfast 3"), std::string::npos) << third;
  {
    // Both "/fast" calls share one connection, hence one loop thread, although the server has two
    // loops. "/slow" must show another id, since it runs on a worker.
    std::lock_guard lock(mu);
    ASSERT_EQ(fastThreads.size(), 2u);
    ASSERT_EQ(slowThreads.size(), 1u);
    EXPECT_EQ(fastThreads[0], fastThreads[1]);
    EXPECT_NE(fastThreads[0], slowThreads[0]);
  }
  // The handler throws on the loop thread itself, so the request after it shows that the exception
  // did not take the event loop down.
  EXPECT_EQ(Get(ts.port(), "/fastboom"), "");
  EXPECT_NE(Get(ts.port(), "/fast?5").find("fast 5"), std::string::npos);
}

TEST_F(ServerTest, MalformedRequestsGetAStatusAndAClosedConnection) {
  TestServer ts(config(), mux_);
  // The table covers the request line, the Host rules, ambiguous body lengths, broken escapes, an
  // unknown Expect and an oversized head. The last row pads one field to 2 MiB, twice the default
  // head limit of 1 MiB, which config() leaves in place.
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", "400"},
      {"GET /hello HTTP/1.1\r\n\r\n", "400"},  // HTTP/1.1 without Host
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", "400"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400"},
      {"GET /path%4 HTTP/1.1\r\nHost: t\r\n\r\n", "400"},  // an escape cut short
      {"GET nope HTTP/1.1\r\nHost: t\r\n\r\n", "400"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", "417"},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    RawClient cl(ts.port());
    cl.Send(c.request);
    // ReadAll runs until the connection ends, so the answer is collected together with the close
    // that must follow it. The failure message prints just 80 characters of the request, because
    // one row is 2 MiB long.
    std::string got = cl.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.request.substr(0, 80) << "\n" << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
  EXPECT_NE(Get(ts.port(), "/hello").find("hello"), std::string::npos);
}

TEST_F(ServerTest, BodyLimitIsEnforcedAndTheConnectionClosesAfterTheAnswer) {
  TestServer ts(config(), mux_);
  // The rows sit on both sides of the 16-byte limit, for announced and for chunked bodies. Chunk
  // sizes are hexadecimal: "10" is 16 bytes and fits, and the further chunk of 1 makes 17, which
  // is over. The row announcing 99999999 bytes sends none of them, so its 413 has to come from the
  // announced length without waiting for the body.
  struct Case {
    std::string request;
    std::string want;
    bool closes;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "200",
       false},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", "413",
       true},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999\r\n\r\n", "413", true},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
       "200", false},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       "413", true},
  };
  for (const auto& c : cases) {
    RawClient cl(ts.port());
    cl.Send(c.request);
    std::string got = cl.ReadResponse();
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.want, 0), 0u) << c.request << "\n" << got;
    // After a cut body the position of the next request in the stream is not known, so the answer
    // must announce the close and the connection must then really end. For bodies within the limit
    // the test looks at the status alone.
    if (c.closes) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_TRUE(cl.WaitClosed());
    }
  }
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  TestServer ts(config(), mux_);
  RawClient c(ts.port());
  // The two body bytes are held back until the interim answer has been read. A server that waited
  // for the body first would leave both sides waiting until the read time-out.
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string cont = c.ReadResponse();
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ok");
  EXPECT_NE(c.ReadResponse().find("\r\n\r\nok"), std::string::npos);
}

TEST_F(ServerTest, SlowAndVanishingClientsAreClosedAndTheServerKeepsServing) {
  Config cfg = config();
  // Short enough to keep the test quick, and well below the time the slow client needs for its
  // request.
  cfg.ReadTimeout = 500ms;
  TestServer ts(cfg, mux_);
  {
    // One byte at a time: the whole request must arrive within the read time-out.
    RawClient slow(ts.port());
    // The request is 241 bytes long; at 20 ms a byte it takes about 4.8 s against a limit of 500
    // ms. A byte arrives well within the limit each time, so a time-out restarted by every read
    // would not fire; a deadline for the whole request does.
    std::string req =
        "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    bool closed = false;
    for (char ch : req) {
      // The close can show up in two ways: a send fails, or the one-millisecond-scale check after
      // the pause sees the end of the stream. Either one ends the loop early.
      if (!slow.Send(std::string_view(&ch, 1))) {
        closed = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
      if (slow.WaitClosed(1)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed || slow.WaitClosed());
  }
  {
    // A connection that never sends anything is closed too.
    RawClient silent(ts.port());
    EXPECT_TRUE(silent.WaitClosed());
  }
  {
    RawClient gone(ts.port());
    // Three of the ten announced bytes are sent, then the client's destructor ends the connection
    // while the server still waits for the other seven.
    gone.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  }  // closes mid-body
  {
    RawClient gone(ts.port());
    gone.Send("GET /hel");
  }  // closes mid-header
  EXPECT_NE(Get(ts.port(), "/hello").find("hello"), std::string::npos);
}

// A client that goes away (a reset) has its request cancelled.
TEST_F(ServerTest, ClientResetCancelsTheRequestContext) {
  std::promise<std::string> seen;
  std::promise<void> started;
  mux_.Handle("GET /wait", [&](ResponseWriter& w, Request& r) {
    started.set_value();
    // The wait is longer than the 20 s the test allows for `seen`, so a context that is not
    // cancelled fails the test instead of passing late. The promises can be set once, so the route
    // serves a single request.
    bool done = r.Context().WaitFor(30s);
    seen.set_value(done ? r.Context().Err().Text() : "not cancelled");
    Text(w, 200, "late");
  });
  TestServer ts(config(), mux_);
  RawClient c(ts.port());
  c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  // The reset must come after the handler has started; earlier it could end the connection before
  // a request with a context existed.
  started.get_future().wait();
  c.Reset();
  // Taking the future this late loses nothing: the promise keeps the value if the handler has
  // already set it.
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  EXPECT_NE(Get(ts.port(), "/hello").find("hello"), std::string::npos);
}

TEST_F(ServerTest, HalfClosedClientStillGetsItsAnswer) {
  TestServer ts(config(), mux_);
  RawClient c(ts.port());
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  // The client ends its sending side right after the request, so the server may see the end of
  // input before it has answered. It must not take that for a client that has gone away.
  c.ShutdownWrite();
  std::string got = c.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
}

// A client that sent a whole request and then shut its side (a FIN, over TLS without
// close_notify) while its handler runs gets the answer, then the end of the connection: over
// TLS a clean one (close_notify), without an alert. The handler answers only once the server
// saw the FIN: on a single loop, a request on another connection answered after the FIN was
// sent comes after it.
TEST_F(ServerTest, HalfCloseWhileTheHandlerRunsIsAnswered) {
  struct Case {
    std::string name;
    bool tls;
    std::string request;
  } cases[] = {
      {"plain GET", false, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"plain POST", false, "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"},
      {"TLS GET", true, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"TLS POST", true, "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both promises belong to one case and can be set once, so each case has its own mux and
    // server. `released` is a shared_future, which the handler can hold as its own copy, while
    // `started` is captured by reference and outlives the server declared after it.
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    ServeMux mux;
    mux.Handle("GET /hello", [](ResponseWriter& w, Request&) { Text(w, 200, "hello"); });
    mux.Handle("/slow", [&started, released](ResponseWriter& w, Request& r) {
      std::string body;
      (void)r.Body().ReadAll(body);
      started.set_value();
      released.wait();
      // What a handler whose work watches the context answers when it was cancelled.
      if (r.Context().Err()) return Text(w, 499, "cancelled");
      Text(w, 200, "answer[" + body + "]");
    });
    Config cfg = config();
    cfg.IOThreads = 1;
    if (c.tls) cfg.TLS = httpservertest::SelfSignedTls();
    TestServer ts(cfg, mux);
    // The handler puts the body it read between brackets, so the POST cases also prove that the
    // body arrived whole before the client closed its side: "answer[body]" against "answer[]" for
    // GET.
    const std::string want = c.request.rfind("POST", 0) == 0 ? "answer[body]" : "answer[]";
    if (c.tls) {
      httpservertest::TlsClient client(ts.port());
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(client.Send(c.request));
      started.get_future().wait();
      client.ShutdownWrite();
      EXPECT_EQ(httpservertest::TlsExchange(ts.port(), "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")
                    .substr(0, 12),
                "HTTP/1.1 200");
      release.set_value();
      std::string got = client.ReadAll();
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got << " " << client.error();
      EXPECT_NE(got.find(want), std::string::npos) << got;
      EXPECT_EQ(client.end(), httpservertest::TlsClient::End::kCloseNotify) << client.error();
    } else {
      RawClient client(ts.port());
      ASSERT_TRUE(client.Send(c.request));
      started.get_future().wait();
      // The order matters: the handler is known to be running, the client closes its side, a
      // second connection gets its answer from the same loop, and then the first handler is
      // released. Releasing it earlier could let the answer leave before the server noticed the
      // half-close.
      client.ShutdownWrite();
      EXPECT_NE(Get(ts.port(), "/hello").find("hello"), std::string::npos);
      release.set_value();
      std::string got = client.ReadAll();
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
      EXPECT_NE(got.find(want), std::string::npos) << got;
    }
  }
}

// Every way the server ends an HTTP/1.1 connection over TLS ends the stream cleanly: its
// close_notify comes before the TCP connection's end, so that the client can tell a whole
// answer from a cut one.
TEST_F(ServerTest, TlsConnectionsEndWithCloseNotify) {
  // Each row leads to a different reason for the server to close. The HTTP/1.0 row has no Host and
  // is still answered 200, whereas the same lack under HTTP/1.1 gives 400. The idle rows ask for
  // no close, so there the time-outs have to end the connection.
  struct Case {
    std::string name;
    std::string request;
    std::string wantStatus;  // of the answer before the end; empty: none
  } cases[] = {
      {"answer with Connection: close",
       "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"HTTP/1.0 answer", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
      {"malformed request answered 400", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"idle kept-alive connection", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200"},
      {"idle new connection", "", ""},
  };
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  // The idle ends come soon; nothing here waits for them to pass.
  cfg.IdleTimeout = 200ms;
  cfg.ReadTimeout = 1s;
  TestServer ts(cfg, mux_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpservertest::TlsClient client(ts.port());
    ASSERT_TRUE(client.ok());
    if (!c.request.empty()) {
      ASSERT_TRUE(client.Send(c.request));
    }
    if (!c.wantStatus.empty()) {
      std::string got = client.ReadResponse();
      EXPECT_EQ(got.substr(0, 12), c.wantStatus) << got;
    }
    // The answer was already taken by ReadResponse, so nothing but the end of the stream may
    // follow. This call also waits for that end, which must happen before `end()` can tell how the
    // stream finished.
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_EQ(client.end(), httpservertest::TlsClient::End::kCloseNotify) << client.error();
  }
}

TEST_F(ServerTest, HandlerExceptionClosesTheConnectionWithoutAnswer) {
  // Atomic because the log callback runs on a server thread while the test thread reads the count.
  std::atomic<int> logged{0};
  mux_.Handle("GET /boom", [](ResponseWriter& w, Request& r) {
    // The status is set before the throw, yet the client must receive nothing: an answer leaves
    // once its handler has returned, so a half-built one can still be dropped.
    w.WriteHeader(200);
    Panic("boom");
  });
  Config cfg = config();
  cfg.ErrorLog = [&](std::string_view msg) {
    if (msg.find("boom") != std::string_view::npos) ++logged;
  };
  TestServer ts(cfg, mux_);
  EXPECT_EQ(Get(ts.port(), "/boom"), "");
  // Read without waiting as soon as the client saw the close, so the server has to report the
  // exception before it ends the connection, and to report it once.
  EXPECT_EQ(logged.load(), 1);
  EXPECT_NE(Get(ts.port(), "/hello").find("hello"), std::string::npos);
}

TEST_F(ServerTest, AnswerAfterTheWriteTimeoutIsNotDelivered) {
  mux_.Handle("GET /slow", [](ResponseWriter& w, Request& r) {
    // The handler runs three times as long as the write limit of 200 ms set below. By the time it
    // writes, its connection has been closed, so the client sees an empty answer.
    std::this_thread::sleep_for(600ms);
    Text(w, 200, "too late");
  });
  Config cfg = config();
  cfg.WriteTimeout = 200ms;
  TestServer ts(cfg, mux_);
  EXPECT_EQ(Get(ts.port(), "/slow"), "");
}

TEST_F(ServerTest, GracefulShutdownFinishesActiveRequestsAndClosesIdleOnes) {
  std::promise<void> started;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  mux_.Handle("GET /block", [&](ResponseWriter& w, Request& r) {
    started.set_value();
    releaseF.wait();
    Text(w, 200, "finished");
  });
  // Built by hand instead of through TestServer, because the test needs the value Serve returns
  // and calls Serve a second time on the same object.
  auto srv = std::make_unique<Server>(config(), mux_);
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  int port = ln->Port();
  std::promise<Error> served;
  std::thread serve(
      [&, l = std::move(*ln)]() mutable { served.set_value(srv->Serve(std::move(l))); });

  RawClient idle(port);
  idle.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  // Reading the whole answer first makes this connection idle in the keep-alive sense, while
  // `active` below has a handler running. Shutdown must treat the two differently.
  ASSERT_NE(idle.ReadResponse().find("hello"), std::string::npos);
  RawClient active(port);
  active.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  started.get_future().wait();

  // Two concurrent shutdowns; both finish once the active request did.
  std::future<Error> s1 = std::async(std::launch::async, [&] { return srv->Shutdown(Context()); });
  std::future<Error> s2 = std::async(std::launch::async, [&] { return srv->Shutdown(Context()); });
  EXPECT_TRUE(idle.WaitClosed());
  auto servedF = served.get_future();
  // Serve returns as soon as accepting has stopped, although "/block" is still held back. The next
  // check shows that Shutdown is the call that waits for the active request.
  ASSERT_EQ(servedF.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(servedF.get(), ErrServerClosed()));
  EXPECT_EQ(s1.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  std::string got = active.ReadAll();
  EXPECT_NE(got.find("finished"), std::string::npos) << got;
  // The client did not ask for a close; the server adds the header because it is shutting down. An
  // Error converts to true when it holds one, so the EXPECT_FALSE checks below mean success.
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_FALSE(s1.get());
  EXPECT_FALSE(s2.get());
  EXPECT_FALSE(srv->Shutdown(Context()));  // idempotent
  // A later Serve returns at once.
  auto ln2 = Listener::Listen("127.0.0.1:0");
  // Runs on the test thread itself, which would hang here if Serve began to accept again.
  EXPECT_TRUE(errors::Is(srv->Serve(std::move(*ln2)), ErrServerClosed()));
  serve.join();
}

TEST_F(ServerTest, ShutdownStopsWaitingAtItsDeadline) {
  std::promise<void> started;
  mux_.Handle("GET /stuck", [&](ResponseWriter& w, Request& r) {
    started.set_value();
    r.Context().WaitFor(30s);  // returns when Close cancels it
  });
  TestServer ts(config(), mux_);
  RawClient c(ts.port());
  c.Send("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n");
  started.get_future().wait();
  // The context ends while the handler is still stuck, so Shutdown has to give up with the
  // context's error and leave the connection open. Close then cancels the request, which lets the
  // handler return and the server join its threads.
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  Error err = ts.server().Shutdown(ctx);
  EXPECT_TRUE(errors::Is(err, DeadlineExceeded())) << err.Text();
  ts.server().Close();
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, TenThousandIdleConnectionsAreHeldAndClosed) {
  // Both ends live in this test (the clients in a child process): raise the descriptor limit
  // as far as allowed, and scale down only when the machine forbids ten thousand.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Keeps 512 descriptors back for everything else the process has open. A limit of 4096 gives
  // 3584 connections; a limit of 1024 gives 512, below the 1000 under which the test is skipped.
  // The cap of 10000 also matches the size of the child's descriptor array.
  const int kConns =
      static_cast<int>(std::min<rlim_t>(10000, lim.rlim_cur > 512 ? lim.rlim_cur - 512 : 0));
  if (kConns < 1000) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;
  Config cfg = config();
  // They must be open at the same time: each sends one request and is then idle, kept for the
  // idle time (the read time-out), which is ample for a slow machine to open them all. A silent
  // connection would have only the head time (kRequestHeadTimeout).
  cfg.ReadTimeout = 600s;
  // Far above them, so that no connection is closed for a new one.
  cfg.MaxConnections = 2 * static_cast<size_t>(kConns);
  TestServer ts(cfg, mux_);
  // `ready` carries one byte from the child once it has opened its connections, and `done` keeps
  // the child, and with it the client sockets, alive until the parent has finished its checks.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // Server and clients need a descriptor each per connection. The limit counts per process, so
  // putting the clients in a child lets each side use the full limit.
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only system calls from here on (the parent has threads).
    static int fds[10000];
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ts.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char kRequest[] = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    int opened = 0;
    for (int i = 0; i < kConns; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM, 0);
      // Any failure stops the loop with `opened` short of the goal, and the byte sent to the
      // parent is then 'n'. The size is taken minus 1 to leave out the literal's closing NUL.
      if (fds[i] < 0 || connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
          write(fds[i], kRequest, sizeof(kRequest) - 1) != sizeof(kRequest) - 1)
        break;
      ++opened;
    }
    char b = opened == kConns ? 'y' : 'n';
    (void)!write(ready[1], &b, 1);
    (void)!read(done[0], &b, 1);
    // Leaves without running destructors or exit handlers. The child has a copy of the server
    // object but none of its threads, so the normal cleanup would try to join threads that do not
    // exist there.
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  EXPECT_EQ(b, 'y');
  // Every connection reached the server, which still answers others.
  basetest::Eventually([&] { return ts.server().ConnectionCount() >= static_cast<size_t>(kConns); },
                       300s);
  EXPECT_GE(ts.server().ConnectionCount(), static_cast<size_t>(kConns));
  EXPECT_NE(Get(ts.port(), "/hello").find("hello"), std::string::npos);
  // Shutdown closes them all (they are idle: each was answered).
  auto [ctx, cancel] = WithTimeout(Context(), 30s);
  EXPECT_FALSE(ts.server().Shutdown(ctx));
  // The child still holds its ends open at this point, so the count can reach zero only because
  // the server closed the connections.
  EXPECT_EQ(ts.server().ConnectionCount(), 0u);
  (void)!write(done[1], "x", 1);
  waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(ServerTest, RandomGarbageNeverBreaksTheServer) {
  Config cfg = config();
  // Lets the HTTP/2 preface among the pieces reach the HTTP/2 code as well, instead of being
  // turned away as a bad request.
  cfg.EnableH2C = true;
  cfg.ErrorLog = [](std::string_view) {};
  TestServer ts(cfg, mux_);
  static const std::vector<std::string> pieces = {"GET ",
                                                  "POST ",
                                                  "HEAD ",
                                                  "/hello",
                                                  "/echo",
                                                  " HTTP/1.1\r\n",
                                                  " HTTP/1.0\r\n",
                                                  "Host: t\r\n",
                                                  "Content-Length: 5\r\n",
                                                  "Content-Length: -1\r\n",
                                                  "Transfer-Encoding: chunked\r\n",
                                                  "Expect: 100-continue\r\n",
                                                  "Connection: close\r\n",
                                                  "\r\n",
                                                  "\n",
                                                  "5\r\nhello\r\n",
                                                  "0\r\n\r\n",
                                                  "ffffffffffffffff\r\n",
                                                  ": ",
                                                  "%",
                                                  "%zz",
                                                  "?a=b",
                                                  " ",
                                                  "\t",
                                                  std::string(1, '\0'),
                                                  "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                                                  "\x00\x00\x04\x08\x00\x00\x00\x00\x00",
                                                  "\xff\xfe"};
  // More rounds by hand: VELTO_GARBAGE_ROUNDS=100000.
  const char* roundsEnv = std::getenv("VELTO_GARBAGE_ROUNDS");
  // Text that is no number makes atoi return 0, which skips the loop and leaves the two checks at
  // the end.
  const int rounds = roundsEnv != nullptr ? std::atoi(roundsEnv) : 300;
  // The fixed seed gives the same inputs on each run, so the round number printed on failure is
  // enough to repeat it.
  std::mt19937 rng(20261217);
  for (int i = 0; i < rounds; ++i) {
    std::string input;
    // Between 1 and 12 parts per input. About one part in five is a single random byte and the
    // others come from the list, so many inputs look enough like HTTP to get past the first checks
    // of the parser.
    int n = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) {
      if (rng() % 5 == 0) {
        input.push_back(static_cast<char>(rng() & 0xff));
      } else {
        input += pieces[rng() % pieces.size()];
      }
    }
    RawClient c(ts.port());
    c.Send(input);
    // Ends the input, so a request cut short cannot wait for more bytes. Whatever was sent, the
    // server must then close its side.
    c.ShutdownWrite();
    EXPECT_TRUE(c.WaitClosed()) << i;
  }
  EXPECT_NE(Get(ts.port(), "/hello").find("hello"), std::string::npos);
  auto [ctx, cancel] = WithTimeout(Context(), 20s);
  // Finishing within the limit shows that no connection from the rounds above was left hanging
  // inside the server.
  EXPECT_FALSE(ts.server().Shutdown(ctx));
}

// ---- TLS and HTTP/2 (libcurl) -------------------------------------------------------------

struct CurlResult {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response arrived, for example after a failed handshake. `code` tells how the
  // transfer went, so a 404 still comes with CURLE_OK.
  long status = 0;
  long version = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. It takes a return value other
// than the number of bytes offered as a write error and aborts the transfer.
size_t Collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// Makes one transfer with a handle of its own, so no call reuses the connection of an earlier one.
// The certificate checks are off because the test server signs its own certificate. `setup` runs
// after the defaults and can override them.
CurlResult Curl(const std::string& url, std::function<void(CURL*)> setup = nullptr) {
  CurlResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (setup) setup(c);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.version);
  curl_easy_cleanup(c);
  return r;
}

std::string Https(const TestServer& ts, std::string_view path) {
  return "https://127.0.0.1:" + std::to_string(ts.port()) + std::string(path);
}

TEST_F(ServerTest, Http2OverTlsByAlpn) {
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  TestServer ts(cfg, mux_);
  // Offers "h2" by ALPN on https and falls back to HTTP/1.1 when the server does not choose it,
  // which is why the version of the answer is checked as well as its status.
  auto h2 = [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS); };
  CurlResult r = Curl(Https(ts, "/hello"), h2);
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "hello");

  r = Curl(Https(ts, "/echo"), [&](CURL* c) {
    h2(c);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "abc");
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abc");
  r = Curl(Https(ts, "/echo"), [&](CURL* c) {
    h2(c);
    // Setting post fields turns the request into a POST. These 19 bytes are over the 16-byte
    // limit, so HTTP/2 must give the same 413 as HTTP/1.1. libcurl keeps the pointer without
    // copying the data, which a literal allows.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "0123456789abcdefXYZ");
  });
  EXPECT_EQ(r.status, 413);
  r = Curl(Https(ts, "/nope"), h2);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  r = Curl(Https(ts, "/hello"), [&](CURL* c) {
    h2(c);
    // Makes the request a HEAD, which the GET route answers with its status and no body.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // Without "h2" in ALPN the same port speaks HTTP/1.1 over TLS.
  r = Curl(Https(ts, "/hello"),
           [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_1_1);
}

TEST_F(ServerTest, Tls12ClientIsRefused) {
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  SSL_CTX_set_min_proto_version(cfg.TLS.get(), TLS1_2_VERSION);  // the server raises it
  TestServer ts(cfg, mux_);
  CurlResult r = Curl(Https(ts, "/hello"), [](CURL* c) {
    // The lower bound alone would let both sides settle on TLS 1.3. With the upper bound as well,
    // the client can speak nothing but 1.2, and the handshake has to fail.
    curl_easy_setopt(c, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  });
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 0);
  // The same server accepts a TLS 1.3 client, so the refusal above came from the protocol version
  // and not from the certificate or the port.
  r = Curl(Https(ts, "/hello"),
           [](CURL* c) { curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3); });
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
}

// A handler knows when its answer stops being deliverable: the write time-out after the end
// of the request head, on either protocol.
TEST_F(ServerTest, HandlersSeeTheWriteDeadlineOfTheirRequest) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> seen;
  mux_.Handle("GET /deadline", [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.WriteDeadline());
    Text(w, 200, "ok");
  });
  Config cfg = config();
  cfg.EnableH2C = true;
  // Differs from the default of 20 s, so a handler that was shown the default instead of the
  // configured value would fail the bounds below.
  cfg.WriteTimeout = 7s;
  TestServer ts(cfg, mux_);
  for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}) {
    SCOPED_TRACE(version);
    const auto before = std::chrono::steady_clock::now();
    CurlResult r = Curl(ts.url("/deadline"),
                        [version](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version); });
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(r.status, 200);
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // The request head ended at some moment between `before` and `after`, so the deadline must lie
    // between those two moments plus 7 s. Client and server share one process and one steady
    // clock, which makes the times comparable.
    EXPECT_GE(seen.back(), before + cfg.WriteTimeout);
    EXPECT_LE(seen.back(), after + cfg.WriteTimeout);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ServerTest, CleartextHttp2OnlyWhenEnabled) {
  auto prior = [](CURL* c) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  };
  {
    Config cfg = config();
    cfg.EnableH2C = true;
    TestServer ts(cfg, mux_);
    CurlResult r = Curl(ts.url("/hello"), prior);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(r.body, "hello");
    r = Curl(ts.url("/hello"));  // HTTP/1.1 still works on the same port
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, CURL_HTTP_VERSION_1_1);
  }
  {
    TestServer ts(config(), mux_);
    CurlResult r = Curl(ts.url("/hello"), prior);
    // Any outcome other than a 200 will do: without the option the server has no duty to answer
    // the preface in a particular way.
    EXPECT_NE(r.status, 200);
  }
}

TEST_F(ServerTest, HeadersChangedAfterTheStatusAreNotSent) {
  mux_.Handle("GET /late", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Early", "1");
    // Fixes the headers as they stand. "X-Early" is in by now, and "X-Late", set on the next line,
    // must not appear even though the body has not been written yet.
    w.WriteHeader(202);
    w.Header().Set("X-Late", "1");
    (void)w.Write("x");
  });
  TestServer ts(config(), mux_);
  std::string got = Get(ts.port(), "/late");
  EXPECT_NE(got.find("HTTP/1.1 202 Accepted"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Early: 1\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Late"), std::string::npos) << got;
}

TEST_F(ServerTest, Http2StreamResetCancelsTheRequestContext) {
  std::promise<void> started;
  std::promise<std::string> seen;
  mux_.Handle("GET /wait", [&](ResponseWriter& w, Request& r) {
    started.set_value();
    bool done = r.Context().WaitFor(30s);
    seen.set_value(done ? r.Context().Err().Text() : "not cancelled");
  });
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  TestServer ts(cfg, mux_);
  // The progress callback receives the address of this future, so it is a local that lives until
  // the transfer has ended.
  auto startedF = started.get_future().share();
  CurlResult r = Curl(Https(ts, "/wait"), [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Progress reports are off by default, and libcurl would then not call the function set below.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &startedF);
    // The leading plus turns the lambda into a plain function pointer, which is needed because
    // curl_easy_setopt takes variadic arguments. The callback polls without blocking, and its
    // first non-zero result, given once the handler has started, makes libcurl abort the transfer.
    curl_easy_setopt(
        c, CURLOPT_XFERINFOFUNCTION,
        +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          auto* f = static_cast<std::shared_future<void>*>(p);
          return f->wait_for(0s) == std::future_status::ready ? 1 : 0;
        });
  });
  EXPECT_EQ(r.code, CURLE_ABORTED_BY_CALLBACK);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST_F(ServerTest, Http2GracefulShutdownLetsTheActiveStreamFinish) {
  std::promise<void> started;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  mux_.Handle("GET /block", [&](ResponseWriter& w, Request& r) {
    started.set_value();
    releaseF.wait();
    Text(w, 200, "finished");
  });
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  TestServer ts(cfg, mux_);
  // Curl blocks until the answer arrives, and the answer waits for `release`, so the request needs
  // a thread of its own while the test thread starts the shutdown.
  auto request = std::async(std::launch::async, [&] {
    return Curl(Https(ts, "/block"),
                [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS); });
  });
  started.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return ts.server().Shutdown(Context()); });
  // Shutdown must still be waiting after 200 ms, since the stream's handler has not been released.
  // After the release the client gets its full answer, and Shutdown returns without an error.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  CurlResult r = request.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "finished");
  EXPECT_FALSE(shutdown.get());
  EXPECT_EQ(ts.server().ConnectionCount(), 0u);
}

TEST_F(ServerTest, Http2HandlerExceptionResetsOnlyItsStream) {
  mux_.Handle("GET /boom", [](ResponseWriter& w, Request& r) { Panic("boom"); });
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  cfg.ErrorLog = [](std::string_view) {};
  TestServer ts(cfg, mux_);
  auto h2 = [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS); };
  CurlResult r = Curl(Https(ts, "/boom"), h2);
  // The stream ends without an answer, so libcurl reports a transfer error. The request after it
  // shows that the server still serves HTTP/2.
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(Curl(Https(ts, "/hello"), h2).status, 200);
}

}  // namespace
}  // namespace velto::httpserver
