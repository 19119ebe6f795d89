// Hostile input against the real server over loopback sockets: request heads around their
// size limit, every way of framing (or misframing) a body, malformed chunked bodies and
// HTTP/2 clients that never open their flow-control windows. Each case must end with an
// answer or a closed connection, and the server must go on serving.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/basetest/basetest.h"
#include "pkg/httpserver/http1_parse.h"
#include "pkg/httpserver/http2_conn.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/httpserver/server.h"
#include "pkg/prometheus/lazy/lazy.h"
#include "pkg/prometheus/lazy/registry.h"

namespace velto::httpserver {
namespace {

using httpservertest::RawClient;
using httpservertest::TestServer;
using internal::kMaxChunkLineBytes;
using namespace std::chrono_literals;

void Text(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(status);
  (void)w.Write(body);
}

bool Serves(int port) {
  RawClient c(port);
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string got = c.ReadAll();
  return got.rfind("HTTP/1.1 200 OK", 0) == 0 && got.find("\r\n\r\nhello") != std::string::npos;
}

std::string StatusOf(const std::string& response) { return response.substr(0, 12); }

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.Handle("GET /hello", [](ResponseWriter& w, Request&) { Text(w, 200, "hello"); });
    mux_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      std::string body;
      if (Error err = r.Body().ReadAll(body)) {
        Text(w, errors::Is(err, ErrBodyTooLarge()) ? 413 : 400, err.Text());
        return;
      }
      Text(w, 200, "[" + body + "]");
    });
    mux_.Handle("GET /big",
                [](ResponseWriter& w, Request&) { Text(w, 200, std::string(kBigAnswer, 'b')); });
  }
  Config config() {
    Config c;
    c.IOThreads = 2;
    c.MinWorkers = 2;
    c.MaxBodyBytes = 1 << 20;
    // Long enough that a request left waiting shows as a missing answer, not a closed one.
    c.ReadTimeout = 60s;
    c.ErrorLog = [](std::string_view) {};
    return c;
  }
  static constexpr size_t kBigAnswer = 256 * 1024;
  ServeMux mux_;
};

// A GET /hello whose head (request line to the blank line) is exactly `size` bytes, padded
// with `fields` fields.
std::string HeadOfSize(size_t size, int fields = 1) {
  std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\n";
  const size_t lines = size - head.size() - 2;
  const size_t perField = lines / fields;
  for (int i = 0; i < fields; ++i) {
    std::string name = "X-P" + std::to_string(i) + ": ";
    size_t len = i + 1 == fields ? lines - perField * (fields - 1) : perField;
    head += name + std::string(len - name.size() - 2, 'a') + "\r\n";
  }
  head += "\r\n";
  return head;
}

TEST_F(HostileTest, HeadSizesAroundTheLimits) {
  TestServer ts(config(), mux_);
  const size_t limit = kDefaultMaxHeaderBytes;
  auto field = [](size_t valueBytes) {
    return "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(valueBytes, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      // One field around 64 KiB, where a field used to end the process.
      {"field 65533", field(65533), "HTTP/1.1 200"},
      {"field 65534", field(65534), "HTTP/1.1 200"},
      {"field 65535", field(65535), "HTTP/1.1 200"},
      {"field 65536", field(65536), "HTTP/1.1 200"},
      {"field 300000", field(300000), "HTTP/1.1 200"},
      {"long name",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-" + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 200"},
      // The whole head, in one field or in many.
      {"head limit-1", HeadOfSize(limit - 1), "HTTP/1.1 200"},
      {"head at limit", HeadOfSize(limit), "HTTP/1.1 200"},
      {"head limit+1", HeadOfSize(limit + 1), "HTTP/1.1 431"},
      {"many fields at limit", HeadOfSize(limit, 4000), "HTTP/1.1 200"},
      {"many fields limit+1", HeadOfSize(limit + 1, 4000), "HTTP/1.1 431"},
      {"one field of 2 MiB", field(2 << 20), "HTTP/1.1 431"},
      // Over the limit and still not finished: answered without waiting for the end.
      {"endless head", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(limit, 'a'),
       "HTTP/1.1 431"},
  };
  ASSERT_EQ(HeadOfSize(limit).size(), limit);
  ASSERT_EQ(HeadOfSize(limit + 1, 4000).size(), limit + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(ts.port());
    cl.Send(c.request);
    std::string got = cl.ReadResponse();
    EXPECT_EQ(StatusOf(got), c.status) << got.substr(0, 200);
    if (c.status != "HTTP/1.1 200") {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 200);
      EXPECT_TRUE(cl.WaitClosed());
    } else {
      EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos);
    }
    EXPECT_TRUE(Serves(ts.port()));
  }
}

TEST_F(HostileTest, BodyFramingThatCouldSmuggleIsRefused) {
  TestServer ts(config(), mux_);
  // A second request hides in each body; only a server that frames the first request
  // wrongly would answer it.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunkedSmuggle =
      std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  auto post = [](std::string fields, std::string body, std::string version = "1.1") {
    return "POST /echo HTTP/" + version + "\r\nHost: t\r\n" + fields + "\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status;  // of the only answer
    std::string body;    // expected in it, for the accepted ones
  } cases[] = {
      // Transfer-Encoding whose final coding is not chunked.
      {"te identity", post("Transfer-Encoding: identity\r\n", smuggled), "400", ""},
      {"te gzip", post("Transfer-Encoding: gzip\r\n", smuggled), "400", ""},
      {"te xchunked", post("Transfer-Encoding: xchunked\r\n", smuggled), "400", ""},
      {"te chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", chunkedSmuggle),
       "400", ""},
      {"te lines chunked then identity",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", chunkedSmuggle), "400",
       ""},
      {"te chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", chunkedSmuggle), "400",
       ""},
      {"te chunked with parameter", post("Transfer-Encoding: chunked;q=1\r\n", chunkedSmuggle),
       "400", ""},
      {"te empty", post("Transfer-Encoding: \r\n", smuggled), "400", ""},
      {"te not a token", post("Transfer-Encoding: \"chunked\"\r\n", smuggled), "400", ""},
      {"te space before colon", post("Transfer-Encoding : chunked\r\n", chunkedSmuggle), "400", ""},
      {"te on HTTP/1.0", post("Transfer-Encoding: chunked\r\n", chunkedSmuggle, "1.0"), "400", ""},
      // Codings before chunked that the server cannot undo.
      {"te gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunkedSmuggle), "501", ""},
      {"te lines gzip then chunked",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedSmuggle), "501",
       ""},
      // Both framings.
      {"cl then te", post("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", chunkedSmuggle),
       "400", ""},
      {"te then cl", post("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", chunkedSmuggle),
       "400", ""},
      {"te identity and cl",
       post("Transfer-Encoding: identity\r\nContent-Length: 4\r\n", "abcd" + smuggled), "400", ""},
      // Content-Length that is not one plain number.
      {"cl twice, same", post("Content-Length: 4\r\nContent-Length: 4\r\n", "abcd" + smuggled),
       "400", ""},
      {"cl list, same", post("Content-Length: 4, 4\r\n", "abcd" + smuggled), "400", ""},
      {"cl differing", post("Content-Length: 4\r\nContent-Length: 40\r\n", "abcd" + smuggled),
       "400", ""},
      {"cl signed plus", post("Content-Length: +4\r\n", "abcd" + smuggled), "400", ""},
      {"cl negative", post("Content-Length: -4\r\n", "abcd" + smuggled), "400", ""},
      {"cl hex", post("Content-Length: 0x4\r\n", "abcd" + smuggled), "400", ""},
      {"cl trailing junk", post("Content-Length: 4a\r\n", "abcd" + smuggled), "400", ""},
      {"cl inner space", post("Content-Length: 4 4\r\n", "abcd" + smuggled), "400", ""},
      {"cl empty", post("Content-Length: \r\n", smuggled), "400", ""},
      {"cl over int64", post("Content-Length: 9223372036854775808\r\n", smuggled), "400", ""},
      {"cl over uint64", post("Content-Length: 99999999999999999999\r\n", smuggled), "400", ""},
      // What is accepted: the body is exactly what the framing says.
      {"cl plain", post("Content-Length: 4\r\nConnection: close\r\n", "abcd"), "200", "[abcd]"},
      {"cl with spaces", post("Content-Length:  4 \r\nConnection: close\r\n", "abcd"), "200",
       "[abcd]"},
      {"cl leading zeros", post("Content-Length: 0004\r\nConnection: close\r\n", "abcd"), "200",
       "[abcd]"},
      {"te Chunked",
       post("Transfer-Encoding: Chunked\r\nConnection: close\r\n", "4\r\nabcd\r\n0\r\n\r\n"), "200",
       "[abcd]"},
      {"te list with empty elements",
       post("Transfer-Encoding: , chunked\r\nConnection: close\r\n", "4\r\nabcd\r\n0\r\n\r\n"),
       "200", "[abcd]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(ts.port());
    cl.Send(c.request);
    std::string got = cl.ReadAll();
    EXPECT_EQ(StatusOf(got), "HTTP/1.1 " + c.status) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    // One answer only: the hidden request was never served.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    EXPECT_EQ(got.find("hello"), std::string::npos) << got;
    if (!c.body.empty()) {
      EXPECT_NE(got.find("\r\n\r\n" + c.body), std::string::npos) << got;
    }
  }
  EXPECT_TRUE(Serves(ts.port()));
}

// What the request line and the fields may not say: versions the server does not speak, a
// Host that is no URI authority, an expectation it cannot meet. Each gets its status and the
// connection closes; what is well formed passes.
TEST_F(HostileTest, VersionHostAndExpectationAreChecked) {
  TestServer ts(config(), mux_);
  auto get = [](std::string version, std::string fields) {
    return "GET /hello HTTP/" + version + "\r\n" + fields + "\r\n";
  };
  auto host = [&](std::string value) { return get("1.1", "Host: " + value + "\r\n"); };
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      // Versions: 505 with a Host or without one, whatever else the head says.
      {"HTTP/1.2", get("1.2", "Host: t\r\n"), "505"},
      {"HTTP/2.0", get("2.0", "Host: t\r\n"), "505"},
      {"HTTP/3.0 without Host", get("3.0", ""), "505"},
      {"HTTP/0.9", get("0.9", "Host: t\r\n"), "505"},
      {"HTTP/1.0", get("1.0", ""), "200"},
      // Host: an authority without user information.
      {"host with space", host("x y"), "400"},
      {"host with tab", host("x\ty"), "400"},
      {"host with userinfo", host("user@x"), "400"},
      {"host with path", host("x/y"), "400"},
      {"host port not digits", host("x:http"), "400"},
      {"host two colons", host("x:1:2"), "400"},
      {"host bad escape", host("x%zz"), "400"},
      {"host literal unclosed", host("[::1"), "400"},
      {"host literal not IPv6", host("[x.y]"), "400"},
      {"host after literal", host("[::1]x"), "400"},
      {"host name and port", host("api.example.com:8443"), "200"},
      {"host IPv4", host("127.0.0.1"), "200"},
      {"host IPv6 and port", host("[::1]:8080"), "200"},
      {"host IPvFuture", host("[v1.fe:80]"), "200"},
      {"host sub-delims and escape", host("a-b_c~d!$&'()*+,;=%41"), "200"},
      {"host empty port", host("x:"), "200"},
      {"host empty", host(""), "200"},
      // Expectations: only 100-continue is known, with a body or without one.
      {"expect other, no body", get("1.1", "Host: t\r\nExpect: something\r\n"), "417"},
      {"expect other, with body",
       "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\nab", "417"},
      {"expect 100-continue, no body", get("1.1", "Host: t\r\nExpect: 100-Continue\r\n"), "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(ts.port());
    cl.Send(c.request);
    std::string got = cl.ReadResponse();
    EXPECT_EQ(StatusOf(got), "HTTP/1.1 " + c.status) << got.substr(0, 200);
    if (c.status == "200") {
      EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_TRUE(cl.WaitClosed());
    }
  }
  EXPECT_TRUE(Serves(ts.port()));
}

TEST_F(HostileTest, MalformedChunkedBodiesAreAnswered400) {
  TestServer ts(config(), mux_);
  std::string manyTrailers;
  for (int i = 0; i < 20; ++i) manyTrailers += "X-T: " + std::string(1000, 'v') + "\r\n";
  auto chunked = [](std::string body) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string status;
    std::string echoed;
  } cases[] = {
      {"size not hex", "zz\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"size signed", "-5\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"size with 0x", "0x5\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"size missing", "\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"size overflows", "10000000000000000\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"size space inside", "5 5\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"extension control byte", "5;a\x01=b\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"extension without name", "5;=b\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"extension quote unclosed", "5;a=\"b\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"extension junk", "5 junk\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"bare LF after size", "5\nhello\r\n0\r\n\r\n", "400", ""},
      {"bare LF after data", "5\r\nhello\n0\r\n\r\n", "400", ""},
      {"bare LF everywhere", "5\nhello\n0\n\n", "400", ""},
      {"bare LF in last chunk", "5\r\nhello\r\n0\n\n", "400", ""},
      {"bare CR", "5\rhello\r\n0\r\n\r\n", "400", ""},
      {"data longer than size", "3\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"trailer without colon", "5\r\nhello\r\n0\r\nnot a field\r\n\r\n", "400", ""},
      {"size line too long", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", "400", ""},
      // The size line's limit counts the size and its extensions, not the CRLF.
      {"size line of 4096", "5;" + std::string(4094, 'e') + "\r\nhello\r\n0\r\n\r\n", "200",
       "[hello]"},
      {"size line of 4097", "5;" + std::string(4095, 'e') + "\r\nhello\r\n0\r\n\r\n", "400", ""},
      {"trailer line of 4097", "5\r\nhello\r\n0\r\nX: " + std::string(4094, 'v') + "\r\n\r\n",
       "400", ""},
      {"trailers too long", "5\r\nhello\r\n0\r\n" + manyTrailers + "\r\n", "400", ""},
      // Well formed, with the parts a strict decoder must still take.
      {"extensions and trailer",
       "5;name=val;q=\"x \\\" y\" ; flag\r\nhello\r\n6 \r\n world\r\n0\r\nX-Sum: 1\r\n\r\n", "200",
       "[hello world]"},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", "200", "[0123456789]"},
      {"size line at the limit",
       "5;" + std::string(kMaxChunkLineBytes - 2, 'e') + "\r\nhello\r\n0\r\n\r\n", "200",
       "[hello]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(ts.port());
    cl.Send(chunked(c.body));
    std::string got = cl.ReadResponse();
    EXPECT_EQ(StatusOf(got), "HTTP/1.1 " + c.status) << got;
    if (c.status == "200") {
      EXPECT_NE(got.find("\r\n\r\n" + c.echoed), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_TRUE(cl.WaitClosed());
    }
  }
  EXPECT_TRUE(Serves(ts.port()));
}

// Bodies split at every awkward place still decode (the CRLF after data split from it,
// the size line split in two).
TEST_F(HostileTest, ChunkedBodyArrivingByteByByte) {
  TestServer ts(config(), mux_);
  RawClient cl(ts.port());
  std::string req =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;x=\"y\"\r\nabc\r\n1\r\nd\r\n0\r\nT: v\r\n\r\n";
  for (char ch : req) {
    ASSERT_TRUE(cl.Send(std::string_view(&ch, 1)));
    std::this_thread::sleep_for(1ms);
  }
  std::string got = cl.ReadResponse();
  EXPECT_EQ(StatusOf(got), "HTTP/1.1 200") << got;
  EXPECT_NE(got.find("\r\n\r\n[abcd]"), std::string::npos) << got;
  // The connection stays usable after a chunked request.
  cl.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(cl.ReadResponse().find("\r\n\r\nhello"), std::string::npos);
}

// ---- TLS: the same head sizes over HTTP/1.1 and HTTP/2 ------------------------------------

size_t Discard(char*, size_t s, size_t n, void*) { return s * n; }

struct CurlOutcome {
  CURLcode code;
  long status;
};

CurlOutcome CurlWithHeader(const std::string& url, long version, const std::string& header) {
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  CurlOutcome out{curl_easy_perform(c), 0};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

TEST_F(HostileTest, LargeHeaderFieldsOverTls) {
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  TestServer ts(cfg, mux_);
  const std::string url = "https://127.0.0.1:" + std::to_string(ts.port()) + "/hello";
  auto big = [](size_t n) { return "X-Big: " + std::string(n, 'a'); };
  for (auto [size, status] :
       {std::pair<size_t, std::string>{65534, "HTTP/1.1 200"}, {2 << 20, "HTTP/1.1 431"}}) {
    SCOPED_TRACE(size);
    std::string got = httpservertest::TlsExchange(
        ts.port(), "GET /hello HTTP/1.1\r\nHost: t\r\n" + big(size) + "\r\n\r\n");
    EXPECT_EQ(StatusOf(got), status) << got.substr(0, 200);
    EXPECT_EQ(
        StatusOf(httpservertest::TlsExchange(ts.port(), "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")),
        "HTTP/1.1 200");
  }
  struct Case {
    std::string name;
    long version;
    std::string header;
    long status;  // 0: the connection is refused as a whole
  } cases[] = {
      {"h2 16 KiB", CURL_HTTP_VERSION_2TLS, big(16384), 200},
      // Past what the HPACK decoder takes in one field: that connection ends, nothing else.
      {"h2 65534", CURL_HTTP_VERSION_2TLS, big(65534), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlOutcome got = CurlWithHeader(url, c.version, c.header);
    if (c.status != 0) {
      EXPECT_EQ(got.status, c.status) << curl_easy_strerror(got.code);
    } else {
      EXPECT_NE(got.code, CURLE_OK);
    }
    CurlOutcome after = CurlWithHeader(url, c.version, "X-Small: 1");
    EXPECT_EQ(after.status, 200) << curl_easy_strerror(after.code);
  }
}

// ---- TLS handshakes that do not finish ----------------------------------------------------

// The value of a counter without labels, 0 before its first use.
double Counter(std::string_view name) {
  for (const auto& family : lazy::GetRegistry().Collect()) {
    if (family.name == name && !family.metric.empty()) return family.metric[0].counter.value;
  }
  return 0;
}
double HandshakesRefused() { return Counter("velto_http_tls_handshakes_refused_total"); }
double ConnectionsShed() { return Counter("velto_http_connections_shed_total"); }

// An ErrorLog that keeps its lines for the test.
struct LogLines {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::function<void(std::string_view)> Sink() const {
    return [mu = mu, lines = lines](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(*mu);
    return *lines;
  }
};

template <class Pred>
bool Eventually(Pred p) {
  for (int i = 0; i < 6000 && !p(); ++i) std::this_thread::sleep_for(10ms);
  return p();
}

// A silent connection holds no handshake slot. Connections that began a handshake and stall
// hold one each; at the bound each new handshake closes the oldest pending one, so a client
// that goes through its handshake at once always gets in. What the bound closed is counted
// and reported in one line.
TEST_F(HostileTest, PendingTlsHandshakesAreBoundedTheOldestClosedFirst) {
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  cfg.MaxPendingHandshakes = 4;
  LogLines log;
  cfg.ErrorLog = log.Sink();
  TestServer ts(cfg, mux_);
  const double refusedBefore = HandshakesRefused();

  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawClient>(ts.port()));
  ASSERT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 6; }));
  EXPECT_EQ(ts.server().PendingHandshakes(), 0u);

  // The first bytes of a ClientHello take a slot, in order.
  const std::string hello("\x16\x03\x01\x02\x00\x01", 6);
  std::vector<std::unique_ptr<RawClient>> partial;
  for (size_t i = 0; i < 4; ++i) {
    partial.push_back(std::make_unique<RawClient>(ts.port()));
    partial.back()->Send(hello);
    ASSERT_TRUE(Eventually([&] { return ts.server().PendingHandshakes() == i + 1; }));
  }
  RawClient fifth(ts.port());
  fifth.Send(hello);
  EXPECT_TRUE(partial[0]->WaitClosed(10000));
  for (size_t i = 1; i < partial.size(); ++i) EXPECT_FALSE(partial[i]->WaitClosed(100)) << i;
  EXPECT_EQ(ts.server().PendingHandshakes(), 4u);

  // A client that completes its handshake gets its answer, closing the next oldest.
  std::string got =
      httpservertest::TlsExchange(ts.port(), "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusOf(got), "HTTP/1.1 200") << got;
  EXPECT_TRUE(partial[1]->WaitClosed(10000));
  EXPECT_EQ(HandshakesRefused() - refusedBefore, 2);
  auto lines = log.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "http: TLS handshake limit reached (4 pending): closed 1 pending handshake since the "
            "last report, the oldest first");

  partial.clear();
  silent.clear();
  ASSERT_TRUE(Eventually([&] { return ts.server().PendingHandshakes() == 1; }));  // the fifth
}

// At the bound on open connections a new connection closes the one that waited longest since
// the server last had a request of it in hand: one waiting for its body, one still reading a
// head, an idle kept-alive one or a silent new one alike. Only when every open connection is
// busy is the new one closed.
TEST_F(HostileTest, OpenConnectionsAreBoundedTheLongestWaitingClosedFirst) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> waiting{0};
  mux_.Handle("GET /wait", [open, &waiting](ResponseWriter& w, Request&) {
    ++waiting;
    open.wait();
    Text(w, 200, "done");
  });
  Config cfg = config();
  cfg.MaxConnections = 4;
  cfg.IOThreads = 1;  // one loop: the answers are marked in the order they were written
  LogLines log;
  cfg.ErrorLog = log.Sink();
  TestServer ts(cfg, mux_);
  const double shedBefore = ConnectionsShed();

  // Oldest first: one waits for the rest of its body, one for the rest of a head (the bytes
  // that came do not make it newer), one is idle, one is silent and new.
  std::vector<std::unique_ptr<RawClient>> conns;
  const std::string then[] = {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
                              "GET /hel", ""};
  for (const std::string& next : then) {
    conns.push_back(std::make_unique<RawClient>(ts.port()));
    conns.back()->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(StatusOf(conns.back()->ReadResponse()), "HTTP/1.1 200");
    conns.back()->Send(next);
  }
  conns.push_back(std::make_unique<RawClient>(ts.port()));
  ASSERT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 4; }));

  // Each newcomer, served and kept, is the newest.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (size_t closed = 1; closed <= conns.size(); ++closed) {
    SCOPED_TRACE(closed);
    newcomers.push_back(std::make_unique<RawClient>(ts.port()));
    newcomers.back()->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(StatusOf(newcomers.back()->ReadResponse()), "HTTP/1.1 200");
    EXPECT_TRUE(conns[closed - 1]->WaitClosed(10000));
    for (size_t i = closed; i < conns.size(); ++i) EXPECT_FALSE(conns[i]->WaitClosed(50)) << i;
    EXPECT_EQ(ConnectionsShed() - shedBefore, static_cast<double>(closed));
  }

  // Busy connections are not closed for a newcomer: it is.
  conns.clear();
  newcomers.clear();
  ASSERT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 0; }));
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(ts.port()));
    busy.back()->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return waiting == 4; }));
  RawClient late(ts.port());
  EXPECT_TRUE(late.WaitClosed(10000));
  gate.set_value();
  for (auto& c : busy) EXPECT_EQ(StatusOf(c->ReadResponse()), "HTTP/1.1 200");
  EXPECT_EQ(ConnectionsShed() - shedBefore, 5);
  auto lines = log.Get();
  ASSERT_EQ(lines.size(), 1u);  // one line per interval, whatever happens in it
  EXPECT_EQ(lines[0],
            "http: connection limit reached (4 open): since the last report, closed 1 connection "
            "waiting for bytes, the longest waiting first");
}

TEST_F(HostileTest, TlsHandshakeTimeOutFreesItsSlot) {
  Config cfg = config();
  cfg.TLS = httpservertest::SelfSignedTls();
  cfg.ReadTimeout = 1s;
  TestServer ts(cfg, mux_);
  RawClient silent(ts.port()), partial(ts.port());
  partial.Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
  EXPECT_TRUE(silent.WaitClosed(30000));
  EXPECT_TRUE(partial.WaitClosed(30000));
  EXPECT_TRUE(Eventually([&] { return ts.server().PendingHandshakes() == 0; }));
}

// ---- HTTP/2 with closed flow-control windows ----------------------------------------------

// A cleartext HTTP/2 client on nghttp2 that records what the server does to each stream and
// to the connection. With `window` zero it never opens its flow-control windows; otherwise
// they are that large and nghttp2 keeps them open as data arrives.
class StallingH2Client {
 public:
  explicit StallingH2Client(int port, int32_t window = 0) : raw_(port) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          auto* self = static_cast<StallingH2Client*>(u);
          if (f->hd.type == NGHTTP2_HEADERS) self->headers_[f->hd.stream_id] = true;
          if (f->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<StallingH2Client*>(u)->status_[f->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t*, size_t len, void* u) {
          static_cast<StallingH2Client*>(u)->data_[id] += len;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
          static_cast<StallingH2Client*>(u)->closed_[id] = code;
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (window == 0) nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 would not send a header block past 64 KiB; the server must cope with any.
    nghttp2_option_set_max_send_header_block_length(opt, 4 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    if (window > 0) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
  }
  ~StallingH2Client() { nghttp2_session_del(session_); }

  // A GET, with one more field when `name` is not empty (sent as nghttp2 encodes it: Huffman
  // coded where that is shorter).
  int32_t Get(const std::string& path, const std::string& name = "",
              const std::string& value = "") {
    // A literal name stays a view of the literal: a std::string made of it would be gone
    // before nghttp2 copies the fields.
    auto nv = [](std::string_view n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::string method = "GET", scheme = "http", authority = "t";
    nghttp2_nv hdrs[] = {nv(":method", method), nv(":scheme", scheme), nv(":authority", authority),
                         nv(":path", path), nv(name, value)};
    int32_t id =
        nghttp2_submit_request(session_, nullptr, hdrs, name.empty() ? 4 : 5, nullptr, nullptr);
    Send();
    return id;
  }

  // Opens a POST whose body sends `bytes` and then waits, the stream left open; with `end`,
  // the body ends there; with `announce`, the head says its length.
  int32_t PostAndHold(const std::string& path, size_t bytes, bool end = false,
                      bool announce = false) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::string method = "POST", scheme = "http", authority = "t", length = std::to_string(bytes);
    nghttp2_nv hdrs[] = {nv(":method", method), nv(":scheme", scheme), nv(":authority", authority),
                         nv(":path", path), nv("content-length", length)};
    left_.push_back(std::make_unique<size_t>(bytes));
    if (end) ending_.insert(left_.back().get());
    nghttp2_data_provider body{};
    body.source.ptr = left_.back().get();
    body.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* u) -> ssize_t {
      auto* left = static_cast<size_t*>(source->ptr);
      size_t n = std::min(length, *left);
      std::memset(buf, 'x', n);
      *left -= n;
      if (*left == 0) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (static_cast<StallingH2Client*>(u)->ending_.count(left) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
      return static_cast<ssize_t>(n);
    };
    int32_t id = nghttp2_submit_request(session_, nullptr, hdrs, announce ? 5 : 4, &body, nullptr);
    Send();
    return id;
  }

  // Exchanges frames until `done` holds, the server closes, or `limit` passes.
  template <class Pred>
  bool RunUntil(Pred done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (eof_ || std::chrono::steady_clock::now() >= end) return done();
      pollfd p{raw_.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(raw_.fd(), buf, sizeof(buf), 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                   static_cast<size_t>(n)) < 0) {
        eof_ = true;
        continue;
      }
      Send();
    }
    return true;
  }

  // Shuts the client's sending side (a FIN): frames it would send later are lost.
  void ShutdownWrite() { raw_.ShutdownWrite(); }

  // Resets a stream from the client's side.
  void Reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Send();
  }

  bool eof() const { return eof_; }
  bool goaway() const { return goaway_; }
  const std::map<int32_t, uint32_t>& closed() const { return closed_; }
  size_t dataOf(int32_t id) const {
    auto it = data_.find(id);
    return it == data_.end() ? 0 : it->second;
  }
  bool headersOf(int32_t id) const { return headers_.count(id) > 0; }
  int statusOf(int32_t id) const {
    auto it = status_.find(id);
    return it == status_.end() ? 0 : it->second;
  }

 private:
  void Send() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      raw_.Send(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    }
  }

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, bool> headers_;
  std::map<int32_t, int> status_;  // the :status of each answer
  std::map<int32_t, size_t> data_;
  std::map<int32_t, uint32_t> closed_;
  std::vector<std::unique_ptr<size_t>> left_;  // body bytes each PostAndHold has still to send
  std::set<const size_t*> ending_;             // of left_: bodies that end the stream
  bool goaway_ = false;
  bool eof_ = false;
};

// An HTTP/2 client that ends its connection's sending side has abandoned its streams (it ends a
// request with END_STREAM, not with the connection): the requests in hand are cancelled and
// the connection ends, while the server goes on serving others.
TEST_F(HostileTest, Http2ClientThatEndsItsConnectionAbandonsItsStreams) {
  std::promise<void> started;
  std::promise<std::string> seen;
  mux_.Handle("GET /slow", [&started, &seen](ResponseWriter&, Request& r) {
    started.set_value();
    const bool done = r.Context().WaitFor(60s);
    seen.set_value(done ? r.Context().Err().Text() : "not cancelled");
  });
  Config cfg = config();
  cfg.EnableH2C = true;
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port(), 1 << 20);
  client.Get("/slow");
  started.get_future().wait();
  client.ShutdownWrite();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  EXPECT_TRUE(client.RunUntil([&] { return client.eof(); }, 30s));
  EXPECT_TRUE(Serves(ts.port()));
}

// An HTTP/2 connection whose streams all wait for bytes holds its slot no better than a silent
// one: at the bound it is closed for a newcomer before a kept-alive connection served after
// it opened.
TEST_F(HostileTest, Http2ConnectionWhoseStreamsWaitForBytesLosesItsSlot) {
  Config cfg = config();
  cfg.EnableH2C = true;
  cfg.MaxConnections = 2;
  cfg.IOThreads = 1;  // one loop: the HTTP/2 connection starts before the other one is served
  TestServer ts(cfg, mux_);
  const double shedBefore = ConnectionsShed();
  StallingH2Client waiting(ts.port(), 1 << 20);
  const int32_t id = waiting.PostAndHold("/echo", 3);  // announces nothing, sends 3 bytes, waits
  RawClient kept(ts.port());
  kept.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusOf(kept.ReadResponse()), "HTTP/1.1 200");
  ASSERT_TRUE(Eventually([&] { return ts.server().ConnectionCount() == 2; }));

  EXPECT_TRUE(Serves(ts.port()));
  EXPECT_TRUE(waiting.RunUntil([&] { return waiting.eof(); }, 30s));
  EXPECT_EQ(waiting.statusOf(id), 0);  // closed, not answered
  EXPECT_TRUE(kept.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(StatusOf(kept.ReadResponse()), "HTTP/1.1 200");
  EXPECT_EQ(ConnectionsShed() - shedBefore, 1);
}

// Bodies are held whole until their handler runs: the streams of one connection may hold two
// bodies' worth, and a stream past that is refused, not buffered.
TEST_F(HostileTest, Http2BodiesHeldByOneConnectionAreBounded) {
  Config cfg = config();
  cfg.EnableH2C = true;
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port(), 16 << 20);
  const size_t kPart = 600 * 1024;  // each under the body limit, eight far over two bodies
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(client.PostAndHold("/echo", kPart));
  client.RunUntil([&] { return client.closed().size() >= 5; }, 30s);
  int refused = 0;
  for (int32_t id : ids) {
    auto it = client.closed().find(id);
    if (it == client.closed().end()) continue;
    EXPECT_EQ(it->second, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM)) << id;
    ++refused;
  }
  // At most two bodies' worth stays held: three streams of 600 KiB at the very most.
  EXPECT_GE(refused, 5);
  EXPECT_FALSE(client.eof());
  EXPECT_TRUE(Serves(ts.port()));
}

// A stream whose body stops coming is answered 408 at the read time-out, as on HTTP/1.1;
// the connection and its other streams go on.
TEST_F(HostileTest, Http2BodyThatDoesNotArriveInTimeIsAnswered408) {
  Config cfg = config();
  cfg.EnableH2C = true;
  cfg.ReadTimeout = 500ms;
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port(), 1 << 20);
  int32_t held = client.PostAndHold("/echo", 1000);
  client.RunUntil([&] { return client.statusOf(held) != 0; }, 30s);
  EXPECT_EQ(client.statusOf(held), 408);
  int32_t next = client.Get("/hello");
  client.RunUntil([&] { return client.statusOf(next) != 0; }, 30s);
  EXPECT_EQ(client.statusOf(next), 200);
  EXPECT_FALSE(client.eof());
}

TEST_F(HostileTest, Http2StreamsStalledByFlowControlAreResetAndTheConnectionClosed) {
  Config cfg = config();
  cfg.EnableH2C = true;
  // Long enough that every request in a handler's hands is answered within it on a slow
  // machine: one answered after it would let a waiting request be handed over in its place.
  cfg.WriteTimeout = 3s;
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port());
  // More answers than one connection may hold unsent, and more requests than it hands over at
  // once.
  const int kStreams = 64;
  constexpr int kInHand =
      static_cast<int>(internal::kH2MaxBufferedAnswerBytes / internal::kH2AnswerReserveBytes);
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client.Get("/big"));
  bool allClosed =
      client.RunUntil([&] { return client.closed().size() == ids.size() && client.goaway(); }, 30s);
  EXPECT_TRUE(allClosed) << client.closed().size() << " streams closed, goaway " << client.goaway();
  int pastTheBound = 0, cancelled = 0, neverHandled = 0;
  for (int32_t id : ids) {
    auto it = client.closed().find(id);
    ASSERT_NE(it, client.closed().end()) << id;
    EXPECT_EQ(client.dataOf(id), 0u) << id;  // the window never opened
    switch (it->second) {
      case NGHTTP2_CANCEL:  // answered, the answer stalled until the write time-out
        EXPECT_TRUE(client.headersOf(id)) << id;
        ++cancelled;
        break;
      case NGHTTP2_REFUSED_STREAM:  // came or waited while the unsent answers were at the bound
        ++neverHandled;
        [[fallthrough]];
      case NGHTTP2_ENHANCE_YOUR_CALM:  // answered past the bound
      case NGHTTP2_INTERNAL_ERROR:     // handled when room came, after its time
        EXPECT_FALSE(client.headersOf(id)) << id;
        ++pastTheBound;
        break;
      default:
        ADD_FAILURE() << id << " reset with " << it->second;
    }
  }
  // The write time-out took the answers within the bound; those past it never were sent, and
  // of the requests no handler had when the bound was reached, none was handled.
  EXPECT_GT(pastTheBound, 0);
  EXPECT_GT(cancelled, 0);
  EXPECT_GE(neverHandled, kStreams - kInHand);
  // Never more held than the bound plus one answer.
  EXPECT_LE(static_cast<size_t>(cancelled) * kBigAnswer,
            internal::kH2MaxBufferedAnswerBytes + kBigAnswer);
  client.RunUntil([&] { return client.eof(); }, 30s);
  EXPECT_TRUE(client.eof());
  EXPECT_TRUE(Serves(ts.port()));
}

// One field over 64 KiB gets 431 on its stream, also when Huffman coding squeezed it past
// the HPACK decoder's own limit; the connection and its other streams go on.
TEST_F(HostileTest, Http2HeaderFieldOverItsLimitIs431OnItsStream) {
  Config cfg = config();
  cfg.EnableH2C = true;
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port(), 1 << 20);
  const size_t limit = internal::kH2MaxFieldBytes;
  const std::string name = "x-big";
  struct Case {
    size_t fieldBytes;  // name and value
    int status;
  } cases[] = {{limit, 200}, {limit + 1, 431}, {100 * 1000, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fieldBytes);
    int32_t id = client.Get("/hello", name, std::string(c.fieldBytes - name.size(), 'a'));
    ASSERT_GT(id, 0);
    EXPECT_TRUE(client.RunUntil([&] { return client.closed().count(id) > 0; }, 30s));
    EXPECT_EQ(client.statusOf(id), c.status);
  }
  int32_t after = client.Get("/hello");
  EXPECT_TRUE(client.RunUntil([&] { return client.closed().count(after) > 0; }, 30s));
  EXPECT_EQ(client.statusOf(after), 200);
  EXPECT_FALSE(client.eof());
}

}  // namespace
}  // namespace velto::httpserver

namespace velto::httpserver {
namespace {

// The bound on unsent answers counts every byte the socket has not taken, whether the client
// reads or not: answers within it all arrive; of a burst past it, the answers that would pass
// it are refused with ENHANCE_YOUR_CALM, never cut, and the requests that come or wait while it
// is reached with REFUSED_STREAM; the client that asks again in turn gets every one.
TEST_F(HostileTest, Http2ClientThatReadsGetsEveryAnswerWithinTheBound) {
  Config cfg = config();
  cfg.EnableH2C = true;
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port(), 16 << 20);
  const int kWithin = static_cast<int>(internal::kH2MaxBufferedAnswerBytes / kBigAnswer);
  for (int streams : {kWithin, 24}) {
    SCOPED_TRACE(streams);
    std::vector<int32_t> ids;
    for (int i = 0; i < streams; ++i) ids.push_back(client.Get("/big"));
    auto ended = [&] {
      for (int32_t id : ids) {
        if (client.closed().count(id) == 0) return false;
      }
      return true;
    };
    EXPECT_TRUE(client.RunUntil(ended, 30s));
    int whole = 0;
    std::vector<int32_t> refused;
    for (int32_t id : ids) {
      auto it = client.closed().find(id);
      ASSERT_NE(it, client.closed().end()) << id;
      if (it->second == NGHTTP2_NO_ERROR) {
        EXPECT_EQ(client.dataOf(id), kBigAnswer) << id;
        ++whole;
      } else {
        EXPECT_TRUE(it->second == NGHTTP2_ENHANCE_YOUR_CALM || it->second == NGHTTP2_REFUSED_STREAM)
            << id << " reset with " << it->second;
        EXPECT_EQ(client.dataOf(id), 0u) << id;
        refused.push_back(id);
      }
    }
    if (streams == kWithin) {
      EXPECT_EQ(whole, kWithin);
    } else {
      EXPECT_GE(whole, kWithin);
    }
    for (size_t i = 0; i < refused.size(); ++i) {
      int32_t again = client.Get("/big");
      EXPECT_TRUE(client.RunUntil([&] { return client.closed().count(again) > 0; }, 30s));
      EXPECT_EQ(client.closed().at(again), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
      EXPECT_EQ(client.dataOf(again), kBigAnswer);
    }
  }
  EXPECT_FALSE(client.goaway());
}

// ---- HPACK amplification and answers given back at once ------------------------------------

// An HTTP/2 frame, and HPACK built by hand: what a client that means harm sends.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += {
      static_cast<char>(n >> 16),  static_cast<char>(n >> 8),  static_cast<char>(n),
      static_cast<char>(type),     static_cast<char>(flags),   static_cast<char>((id >> 24) & 0x7f),
      static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id)};
  return f + std::string(payload);
}
std::string HpackInt(uint8_t first, int prefixBits, uint64_t v) {
  const uint64_t most = (1u << prefixBits) - 1;
  std::string out;
  if (v < most) return std::string(1, static_cast<char>(first | v));
  out += static_cast<char>(first | most);
  for (v -= most; v >= 128; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  return out + static_cast<char>(v);
}
std::string HpackString(std::string_view s) { return HpackInt(0, 7, s.size()) + std::string(s); }

// A connection that inserts one 4,053-byte field into the server's HPACK table, then opens
// `streams` streams, each referring to it 255 times (a megabyte decoded from 300 bytes), with
// "content-length: 30" and no DATA. Counts the streams the server refuses.
class HpackAmplifier {
 public:
  HpackAmplifier(int port, int streams) : raw_(port) {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + H2Frame(0x4, 0, 0, "");
    for (int i = 0; i < streams; ++i) {
      std::string block = "\x83\x86";                        // :method POST, :scheme http
      block += HpackInt(0x00, 4, 4) + HpackString("/echo");  // :path
      block += HpackInt(0x00, 4, 1) + HpackString("t");      // :authority
      block += HpackInt(0x00, 4, 28) + HpackString("30");    // content-length
      int refs = 255;
      if (i == 0) {
        block += "\x40" + HpackString("x-a") + HpackString(std::string(4053, 'a'));
        --refs;
      }
      block += std::string(static_cast<size_t>(refs), '\xbe');            // the dynamic entry, 62
      out += H2Frame(0x1, 0x4, static_cast<uint32_t>(2 * i + 1), block);  // END_HEADERS
    }
    raw_.Send(out);
  }

  // Reads what the server sent until `done` holds or `limit` passes.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd p{raw_.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(raw_.fd(), buf, sizeof(buf), 0);
      if (n <= 0) return done();
      in_.append(buf, static_cast<size_t>(n));
      while (in_.size() >= 9) {
        const size_t len = (static_cast<uint8_t>(in_[0]) << 16) |
                           (static_cast<uint8_t>(in_[1]) << 8) | static_cast<uint8_t>(in_[2]);
        if (in_.size() < 9 + len) break;
        if (in_[3] == 0x3 && len == 4 && in_[12] == NGHTTP2_REFUSED_STREAM) ++refused_;
        in_.erase(0, 9 + len);
      }
    }
    return done();
  }
  int refused() const { return refused_; }

 private:
  RawClient raw_;
  std::string in_;
  int refused_ = 0;
};

// HPACK references that decode to a megabyte a stream are charged as they are decoded: a
// connection holds at most kMaxConnHeldBytes of them, its newer streams are refused, and four
// such connections leave the server serving, and hold nothing once they are gone.
TEST_F(HostileTest, Http2HpackAmplifiedHeadsAreBoundedPerConnection) {
  auto budget = std::make_shared<BodyBudget>(int64_t{256} << 20);
  Config cfg = config();
  cfg.EnableH2C = true;
  cfg.Budget = budget;
  TestServer ts(cfg, mux_);
  constexpr int kStreams = 250;
  constexpr int kConns = 4;
  // Decoded, a stream holds just under a megabyte: four fit the connection's cap, a fifth not.
  constexpr int kHeld = 4;
  std::vector<std::unique_ptr<HpackAmplifier>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<HpackAmplifier>(ts.port(), kStreams));
    EXPECT_TRUE(
        conns.back()->ReadUntil([&] { return conns.back()->refused() >= kStreams - kHeld; }, 60s))
        << conns.back()->refused();
    EXPECT_EQ(conns.back()->refused(), kStreams - kHeld);
    EXPECT_LE(budget->Held(), (i + 1) * (kMaxConnHeldBytes - kConnFreeHeldBytes + kChargeStep));
  }
  EXPECT_GE(budget->Held(), kConns * kHeld * 1000 * 1000);
  EXPECT_TRUE(Serves(ts.port()));
  conns.clear();
  EXPECT_TRUE(basetest::Eventually([&] { return budget->Held() == 0; })) << budget->Held();
}

// A client that asks for many large answers and never reads its socket makes the connection
// hold its bound of unsent answers and one answer more, not all of them: the requests past it
// wait for room unhandled (or are refused), and the connection is not read meanwhile.
TEST_F(HostileTest, Http2AnswersWaitingForTheSocketAreBounded) {
  auto budget = std::make_shared<BodyBudget>(int64_t{256} << 20);
  std::atomic<int> handled{0};
  mux_.Handle("GET /counted", [&](ResponseWriter& w, Request&) {
    ++handled;
    Text(w, 200, std::string(kBigAnswer, 'c'));
  });
  Config cfg = config();
  cfg.EnableH2C = true;
  cfg.Budget = budget;
  TestServer ts(cfg, mux_);
  RawClient raw(ts.port());
  // Windows as large as they go, so that only the socket holds the answers back.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                    H2Frame(0x4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6)) +
                    H2Frame(0x8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
  constexpr int kStreams = 100;  // 25 MiB of answers, more than the kernel's buffers take
  for (int i = 0; i < kStreams; ++i) {
    std::string block = "\x82\x86";  // :method GET, :scheme http
    block += HpackInt(0x00, 4, 4) + HpackString("/counted") + HpackInt(0x00, 4, 1) +
             HpackString("t");
    out += H2Frame(0x1, 0x5, static_cast<uint32_t>(2 * i + 1), block);  // END_STREAM|HEADERS
  }
  raw.Send(out);
  const int kWithin = static_cast<int>(internal::kH2MaxBufferedAnswerBytes / kBigAnswer);
  ASSERT_TRUE(basetest::Eventually([&] { return handled >= kWithin; })) << handled;
  // Whenever one looks, while the answers come back to the loop and after (what the kernel's
  // buffers took is no longer the server's).
  const int64_t bound = static_cast<int64_t>(internal::kH2MaxBufferedAnswerBytes + kBigAnswer);
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(budget->Held(), bound);
    std::this_thread::sleep_for(10ms);
  }
  // Now the client reads: each stream ends with its whole answer, or refused: answered past the
  // bound, or never handled.
  std::map<uint32_t, uint32_t> reset;  // by error code
  size_t whole = 0;
  std::string in;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (whole + reset[NGHTTP2_ENHANCE_YOUR_CALM] + reset[NGHTTP2_REFUSED_STREAM] < kStreams &&
         std::chrono::steady_clock::now() < end) {
    pollfd p{raw.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(raw.fd(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    while (in.size() - at >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(in.data() + at);
      const size_t len = (h[0] << 16) | (h[1] << 8) | h[2];
      if (in.size() - at < 9 + len) break;
      if (h[3] == 0x0 && (h[4] & 0x1)) ++whole;  // DATA, END_STREAM
      if (h[3] == 0x3 && len == 4) ++reset[(h[9] << 24) | (h[10] << 16) | (h[11] << 8) | h[12]];
      at += 9 + len;
    }
    in.erase(0, at);
  }
  EXPECT_EQ(whole + reset[NGHTTP2_ENHANCE_YOUR_CALM] + reset[NGHTTP2_REFUSED_STREAM],
            static_cast<size_t>(kStreams));
  EXPECT_GE(whole, static_cast<size_t>(kWithin));
  EXPECT_EQ(static_cast<size_t>(handled), whole + reset[NGHTTP2_ENHANCE_YOUR_CALM]);
  EXPECT_TRUE(Serves(ts.port()));
}

// A connection's requests go to their handlers only while their answers would find room among
// its unsent answers: of a burst, kH2MaxBufferedAnswerBytes / kH2AnswerReserveBytes are in
// handlers at once, however many threads wait for work, and the others wait whole. One the
// client resets while it waits is never handled; every other is answered once handlers return.
TEST_F(HostileTest, Http2RequestsGoToHandlersOnlyWhileTheirAnswersWouldFindRoom) {
  constexpr int kInHand =
      static_cast<int>(internal::kH2MaxBufferedAnswerBytes / internal::kH2AnswerReserveBytes);
  constexpr int kStreams = 100;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::set<std::string> entered;
  mux_.Handle("GET /gated", [&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    entered.insert(r.RawQuery);
    cv.wait(lock, [&] { return open; });
    lock.unlock();
    Text(w, 200, "g");
  });
  Config cfg = config();
  cfg.EnableH2C = true;
  // A thread for every request at once: what keeps them out of the handlers is the connection.
  cfg.MinWorkers = cfg.MaxWorkers = kStreams + 8;
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port(), 16 << 20);
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client.Get("/gated?" + std::to_string(i)));
  auto count = [&] {
    std::lock_guard lock(mu);
    return entered.size();
  };
  ASSERT_TRUE(client.RunUntil([&] { return count() >= kInHand; }, 60s)) << count();
  // Room for more to go to the handlers, were the connection to let them.
  client.RunUntil([] { return false; }, 1s);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(entered.size(), static_cast<size_t>(kInHand));
    // The first that came.
    for (int i = 0; i < kInHand; ++i) EXPECT_EQ(entered.count(std::to_string(i)), 1u) << i;
  }
  const int32_t gone = ids[kInHand];
  client.Reset(gone);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  auto ended = [&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](int32_t id) { return client.closed().count(id) > 0; });
  };
  ASSERT_TRUE(client.RunUntil(ended, 60s));
  for (int i = 0; i < kStreams; ++i) {
    if (ids[i] == gone) continue;
    EXPECT_EQ(client.statusOf(ids[i]), 200) << i;
    EXPECT_EQ(client.closed().at(ids[i]), static_cast<uint32_t>(NGHTTP2_NO_ERROR)) << i;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(entered.size(), static_cast<size_t>(kStreams - 1));
  EXPECT_EQ(entered.count(std::to_string(kInHand)), 0u);
}

// A stream answered 413 while its client still sends gives its charge back when it is
// answered, not when the client ends the stream; the next large body finds the room.
TEST_F(HostileTest, Http2StreamAnswered413GivesItsChargeBackAtOnce) {
  auto budget = std::make_shared<BodyBudget>(int64_t{64} << 20);
  Config cfg = config();
  cfg.EnableH2C = true;
  cfg.Budget = budget;
  cfg.WriteTimeout = 120s;  // the stream stays open as long as the test lasts
  TestServer ts(cfg, mux_);
  StallingH2Client client(ts.port(), 16 << 20);
  const size_t kPast = (1 << 20) + 100 * 1024;
  std::vector<int32_t> ids = {client.PostAndHold("/echo", kPast),
                              client.PostAndHold("/echo", kPast)};
  EXPECT_TRUE(client.RunUntil(
      [&] { return client.statusOf(ids[0]) != 0 && client.statusOf(ids[1]) != 0; }, 30s));
  for (int32_t id : ids) {
    EXPECT_EQ(client.statusOf(id), 413);
    EXPECT_EQ(client.closed().count(id), 0u);  // the client has not ended it
  }
  EXPECT_TRUE(basetest::Eventually([&] { return budget->Held() == 0; })) << budget->Held();
  int32_t next = client.PostAndHold("/echo", 1 << 20, /*end=*/true);
  EXPECT_TRUE(client.RunUntil([&] { return client.closed().count(next) > 0; }, 30s));
  EXPECT_EQ(client.statusOf(next), 200);
  EXPECT_EQ(client.closed().count(ids[0]), 0u);
}

// ---- What a body holds of the budget, however its request ends ---------------------------

// Every way a request with a body can end, over both protocols: once it has ended, what its
// body held of the budget is back, and the budget serves the next request in full.
class BodyShareEndsTest : public HostileTest {
 public:
  // Large bodies may take 1.3 MiB of this budget: one body of the limit and one of 400 KiB do
  // not fit together.
  static constexpr int64_t kBudget = 1536 * 1024;
  static constexpr size_t kLimit = 1 << 20;
  static constexpr size_t kLarge = 400 * 1024;

 protected:
  void SetUp() override {
    HostileTest::SetUp();
    mux_.Handle("POST /throw", [](ResponseWriter&, Request& r) {
      std::string body;
      (void)r.Body().ReadAll(body);
      throw std::runtime_error("handler failed");
    });
    mux_.Handle("POST /hold", [this](ResponseWriter& w, Request& r) {
      std::string body;
      (void)r.Body().ReadAll(body);
      gateOpen_.wait();
      Text(w, 200, std::to_string(body.size()));
    });
  }
  Config BudgetConfig() {
    Config c = config();
    c.Budget = budget_;
    c.MaxBodyBytes = kLimit;
    // Long enough that a loaded machine reads a whole body in time; the 408 and 503 cases
    // wait for it.
    c.ReadTimeout = 3s;
    c.EnableH2C = true;
    return c;
  }
  static std::string Head(std::string_view path, size_t length) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }

  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(kBudget);
  std::promise<void> gate_;
  std::shared_future<void> gateOpen_ = gate_.get_future().share();
};

enum class End { kAnswered, kTimedOut, kNoRoom, kTooLarge, kClientReset, kClosed, kHandlerThrew };

struct EndCase {
  const char* name;
  End end;
  size_t bytes;
};

constexpr EndCase kEnds[] = {
    {"answered, small", End::kAnswered, 1000},
    {"answered, large", End::kAnswered, BodyShareEndsTest::kLarge},
    {"408, the body stopped", End::kTimedOut, BodyShareEndsTest::kLarge},
    {"503, no room", End::kNoRoom, BodyShareEndsTest::kLarge},
    {"413, over the limit", End::kTooLarge, BodyShareEndsTest::kLimit + 1},
    {"reset by the client mid-body", End::kClientReset, BodyShareEndsTest::kLarge},
    {"connection closed mid-body", End::kClosed, BodyShareEndsTest::kLarge},
    {"the handler threw", End::kHandlerThrew, BodyShareEndsTest::kLarge},
};

TEST_F(BodyShareEndsTest, Http1) {
  TestServer ts(BudgetConfig(), mux_);
  std::unique_ptr<RawClient> blocker;  // holds the body limit in /hold until the gate opens
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    const std::string path = c.end == End::kHandlerThrew ? "/throw" : "/echo";
    auto client = std::make_unique<RawClient>(ts.port());
    // A body is charged as it arrives: the one that finds no room sends more than there is.
    const size_t sent =
        c.end == End::kAnswered || c.end == End::kHandlerThrew || c.end == End::kNoRoom
            ? c.bytes
            : c.bytes / 2;
    switch (c.end) {
      case End::kNoRoom:
        blocker = std::make_unique<RawClient>(ts.port());
        blocker->Send(Head("/hold", kLimit) + std::string(kLimit, 'h'));
        ASSERT_TRUE(basetest::Eventually(
            [&] { return budget_->Held() == static_cast<int64_t>(kLimit); }));
        client->Send(Head(path, c.bytes) + std::string(sent, 'x'));
        EXPECT_EQ(StatusOf(client->ReadAll()), "HTTP/1.1 503");
        // What the server answers itself, it answers having let go of the body's share.
        EXPECT_EQ(budget_->Held(), static_cast<int64_t>(kLimit));
        break;
      case End::kTooLarge:
        client->Send(Head(path, c.bytes));
        EXPECT_EQ(StatusOf(client->ReadAll()), "HTTP/1.1 413");
        break;
      case End::kClientReset:
      case End::kClosed:
        client->Send(Head(path, c.bytes) + std::string(sent, 'x'));
        ASSERT_TRUE(basetest::Eventually([&] { return budget_->Held() > 0; }));
        client.reset();
        break;
      case End::kHandlerThrew:
        client->Send(Head(path, c.bytes) + std::string(sent, 'x'));
        EXPECT_TRUE(client->WaitClosed());
        break;
      case End::kAnswered:
        client->Send(Head(path, c.bytes) + std::string(sent, 'x'));
        EXPECT_EQ(StatusOf(client->ReadResponse()), "HTTP/1.1 200");
        break;
      case End::kTimedOut:
        client->Send(Head(path, c.bytes) + std::string(sent, 'x'));
        EXPECT_EQ(StatusOf(client->ReadAll()), "HTTP/1.1 408");
        EXPECT_EQ(budget_->Held(), 0);
        break;
    }
    if (c.end == End::kNoRoom) {
      gate_.set_value();
      EXPECT_EQ(StatusOf(blocker->ReadResponse()), "HTTP/1.1 200");
    }
    EXPECT_TRUE(basetest::Eventually([&] { return budget_->Held() == 0; })) << budget_->Held();
    EXPECT_EQ(budget_->Waiting(), 0u);
  }
}

TEST_F(BodyShareEndsTest, Http2) {
  TestServer ts(BudgetConfig(), mux_);
  std::unique_ptr<RawClient> blocker;
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    const std::string path = c.end == End::kHandlerThrew ? "/throw" : "/echo";
    auto client = std::make_unique<StallingH2Client>(ts.port(), 16 << 20);
    const bool whole = c.end == End::kAnswered || c.end == End::kHandlerThrew ||
                       c.end == End::kNoRoom || c.end == End::kTooLarge;
    if (c.end == End::kNoRoom) {
      blocker = std::make_unique<RawClient>(ts.port());
      blocker->Send(Head("/hold", kLimit) + std::string(kLimit, 'h'));
      ASSERT_TRUE(basetest::Eventually(
          [&] { return budget_->Held() == static_cast<int64_t>(kLimit); }));
    }
    int32_t id = client->PostAndHold(path, whole ? c.bytes : c.bytes / 2, whole);
    // Answered, or reset: a stream answered before its body ended stays half open on the
    // client's side, which is no business of the budget's.
    auto ended = [&] { return client->statusOf(id) != 0 || client->closed().count(id) > 0; };
    switch (c.end) {
      case End::kClientReset:
      case End::kClosed:
        client->RunUntil([&] { return budget_->Held() > 0; }, 30s);
        ASSERT_GT(budget_->Held(), 0);
        if (c.end == End::kClientReset) {
          client->Reset(id);
        } else {
          client.reset();
        }
        break;
      default:
        client->RunUntil(ended, 30s);
        EXPECT_TRUE(ended());
        break;
    }
    const std::map<End, int> status = {{End::kAnswered, 200},
                                       {End::kTimedOut, 408},
                                       {End::kTooLarge, 413},
                                       {End::kHandlerThrew, 0}};
    if (c.end == End::kNoRoom) {
      // It waited for room holding part of its body, past the high-water mark: reset as
      // making no progress, or answered 503 at its read time-out, whichever came first.
      const auto it = client->closed().find(id);
      const bool reset = it != client->closed().end() && it->second == NGHTTP2_REFUSED_STREAM;
      EXPECT_TRUE(reset || client->statusOf(id) == 503) << client->statusOf(id);
    }
    if (auto it = status.find(c.end); it != status.end()) {
      EXPECT_EQ(client->statusOf(id), it->second);
    }
    // What the server answers itself, it answers having let go of the body's share.
    if (c.end == End::kTimedOut) {
      EXPECT_EQ(budget_->Held(), 0);
    }
    if (c.end == End::kNoRoom) {
      EXPECT_EQ(budget_->Held(), static_cast<int64_t>(kLimit));
    }
    if (c.end == End::kNoRoom) {
      gate_.set_value();
      EXPECT_EQ(StatusOf(blocker->ReadResponse()), "HTTP/1.1 200");
    }
    EXPECT_TRUE(basetest::Eventually([&] { return budget_->Held() == 0; })) << budget_->Held();
  }
}

// ---- HTTP/2 streams that wait for room --------------------------------------------------

// A budget whose large class one HTTP/1.1 body in a gated handler fills to the byte: every
// large body after it waits to begin, while what the windows let come has room beside it.
class H2WaitTest : public HostileTest {
 public:
  static constexpr int64_t kBudget = int64_t{64} << 20;  // large bodies may take 56 MiB
  static constexpr int64_t kCost = 8;
  static constexpr size_t kBlocker = 7 << 20;  // 56 MiB at the cost
  static constexpr size_t kLimit = 8 << 20;

 protected:
  void SetUp() override {
    HostileTest::SetUp();
    mux_.Handle("POST /hold", [this](ResponseWriter& w, Request& r) {
      std::string body;
      (void)r.Body().ReadAll(body);
      gateOpen_.wait();
      Text(w, 200, std::to_string(body.size()));
    });
    mux_.Handle("POST /size", [](ResponseWriter& w, Request& r) {
      std::string body;
      Error err = r.Body().ReadAll(body);
      Text(w, err ? 413 : 200, std::to_string(body.size()));
    });
  }
  Config WaitConfig() {
    Config c = config();
    c.EnableH2C = true;
    c.Budget = budget_;
    c.BodyCostPerByte = kCost;
    c.MaxBodyBytes = kLimit;
    return c;
  }
  // Sends the body that fills the large class, and waits until its handler holds it.
  void Block(int port) {
    blocker_ = std::make_unique<RawClient>(port);
    blocker_->Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBlocker) +
                   "\r\n\r\n" + std::string(kBlocker, 'h'));
    ASSERT_TRUE(basetest::Eventually([&] { return budget_->Held() == BlockerCost(); }));
    ASSERT_EQ(budget_->Held(BodyClass::kLarge),
              budget_->Fit(budget_->Capacity(), BodyClass::kLarge));
  }
  void Unblock() {
    gate_.set_value();
    EXPECT_EQ(StatusOf(blocker_->ReadResponse()), "HTTP/1.1 200");
  }
  static constexpr int64_t BlockerCost() { return static_cast<int64_t>(kBlocker) * kCost; }

  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(kBudget);
  std::promise<void> gate_;
  std::shared_future<void> gateOpen_ = gate_.get_future().share();
  std::unique_ptr<RawClient> blocker_;
};

// A stream that finds no room waits for it instead of being refused: what its window lets come
// is kept (charged to the connection), the connection's window keeps flowing for its other
// streams, and when room frees the stream's window opens again and it is answered in full.
TEST_F(H2WaitTest, AStreamWithoutRoomWaitsWhileTheConnectionFlowsAndIsServedWhenRoomFrees) {
  TestServer ts(WaitConfig(), mux_);
  Block(ts.port());
  StallingH2Client client(ts.port(), 16 << 20);
  const size_t kShort = 600 * 1024;  // all of it within its window
  const size_t kLong = 3 << 20;      // three windows' worth
  const int32_t shortId = client.PostAndHold("/size", kShort, true, true);
  const int32_t longId = client.PostAndHold("/size", kLong, true, true);
  // Both wait, keeping what came: more than the connection's window (1 MiB), which therefore
  // took every byte back while their own windows did not.
  const auto kept = static_cast<int64_t>(kShort + internal::kH2StreamWindow);
  EXPECT_TRUE(client.RunUntil(
      [&] {
        return budget_->Waiting() == 2 &&
               budget_->Held() >= BlockerCost() + kept - kConnFreeHeldBytes;
      },
      30s))
      << budget_->Waiting() << " waiting, " << budget_->Held() << " held";
  EXPECT_LE(budget_->Held(), BlockerCost() + kept);
  // A small body on the same connection is not held up by them.
  const int32_t small = client.PostAndHold("/size", 1000, true, true);
  EXPECT_TRUE(client.RunUntil([&] { return client.closed().count(small) > 0; }, 30s));
  EXPECT_EQ(client.statusOf(small), 200);
  EXPECT_EQ(client.statusOf(shortId), 0);
  EXPECT_EQ(client.statusOf(longId), 0);

  Unblock();
  EXPECT_TRUE(client.RunUntil(
      [&] { return client.closed().count(shortId) > 0 && client.closed().count(longId) > 0; },
      30s));
  EXPECT_EQ(client.statusOf(shortId), 200);
  EXPECT_EQ(client.statusOf(longId), 200);
  EXPECT_EQ(client.dataOf(shortId), std::to_string(kShort).size());
  EXPECT_EQ(client.dataOf(longId), std::to_string(kLong).size());
  EXPECT_FALSE(client.eof());
  EXPECT_TRUE(basetest::Eventually([&] { return budget_->Held() == 0; })) << budget_->Held();
}

// However a waiting stream ends (its client resets it, its connection closes, its read time-out
// passes while it waits) its wait is left and all it kept is given back; the connection's other
// streams go on. One still waiting at its read time-out was kept waiting by the server: 503.
TEST_F(H2WaitTest, AWaitingStreamGivesEverythingBackHoweverItEnds) {
  TestServer ts(WaitConfig(), mux_);
  Block(ts.port());
  // The short read time-out on a server of its own, beside the budget the blocker fills, so that
  // on a slow machine no other case meets it.
  Config shortCfg = WaitConfig();
  shortCfg.ReadTimeout = 2s;
  TestServer tsShort(shortCfg, mux_);
  enum class How { kClientReset, kConnectionClosed, kReadTimeOut };
  for (How how : {How::kClientReset, How::kConnectionClosed, How::kReadTimeOut}) {
    SCOPED_TRACE(static_cast<int>(how));
    const bool timesOut = how == How::kReadTimeOut;
    auto client =
        std::make_unique<StallingH2Client>(timesOut ? tsShort.port() : ts.port(), 16 << 20);
    const int32_t id = client->PostAndHold("/size", 600 * 1024, true, true);
    ASSERT_TRUE(client->RunUntil(
        [&] {
          return (budget_->Waiting() == 1 && budget_->Held() > BlockerCost()) ||
                 (timesOut && client->statusOf(id) != 0);
        },
        30s));
    switch (how) {
      case How::kClientReset:
        client->Reset(id);
        break;
      case How::kConnectionClosed:
        client.reset();
        break;
      case How::kReadTimeOut:
        EXPECT_TRUE(client->RunUntil([&] { return client->statusOf(id) != 0; }, 30s));
        EXPECT_EQ(client->statusOf(id), 503);
        break;
    }
    EXPECT_TRUE(basetest::Eventually([&] {
      return budget_->Waiting() == 0 && budget_->Held() == BlockerCost();
    })) << budget_->Waiting()
        << " waiting, " << budget_->Held() << " held";
    if (client) {
      const int32_t next = client->Get("/hello");
      EXPECT_TRUE(client->RunUntil([&] { return client->statusOf(next) != 0; }, 30s));
      EXPECT_EQ(client->statusOf(next), 200);
    }
  }
  Unblock();
  EXPECT_TRUE(basetest::Eventually([&] { return budget_->Held() == 0; })) << budget_->Held();
}

// What waiting streams keep counts towards the connection's cap on what it holds: past it the
// newest stream keeping bytes is refused, and the older ones wait on and are served.
TEST_F(H2WaitTest, WhatWaitingStreamsKeepIsCappedPerConnectionTheNewestRefused) {
  TestServer ts(WaitConfig(), mux_);
  Block(ts.port());
  StallingH2Client client(ts.port(), 16 << 20);
  // Each sends its whole body of one window; four of them pass the cap with their heads.
  const size_t kBody = internal::kH2StreamWindow;
  static_assert(4 * internal::kH2StreamWindow >= kMaxConnHeldBytes);
  std::vector<int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(client.PostAndHold("/size", kBody, true, true));
  EXPECT_TRUE(client.RunUntil([&] { return client.closed().size() >= 2; }, 30s));
  EXPECT_TRUE(client.RunUntil(
      [&] { return budget_->Held() >= BlockerCost() + 3 * int64_t{kBody} - kConnFreeHeldBytes; },
      30s))
      << budget_->Held();
  EXPECT_EQ(client.closed().size(), 2u);
  for (int i = 3; i < 5; ++i) {
    ASSERT_EQ(client.closed().count(ids[i]), 1u) << i;
    EXPECT_EQ(client.closed().at(ids[i]), static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM)) << i;
  }
  EXPECT_EQ(budget_->Waiting(), 3u);
  EXPECT_LE(budget_->Held(), BlockerCost() + kMaxConnHeldBytes);

  Unblock();
  EXPECT_TRUE(client.RunUntil([&] { return client.closed().size() == 5; }, 30s));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.statusOf(ids[i]), 200) << i;
    EXPECT_EQ(client.dataOf(ids[i]), std::to_string(kBody).size()) << i;
  }
  EXPECT_TRUE(basetest::Eventually([&] { return budget_->Held() == 0; })) << budget_->Held();
}

}  // namespace
}  // namespace velto::httpserver
