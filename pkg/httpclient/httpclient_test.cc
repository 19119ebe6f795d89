/*
 * Runs the HTTP client against small servers on the loopback interface and checks what it returns,
 * what it sends and when it dials; the last test checks QueryEscape alone. A test gives
 * LoopbackServer a handler, makes calls through Connection or Client, then reads back seen() and
 * connections(). Handlers run on the server's connection threads, so what they change is atomic or
 * locked. The server's destructor joins those threads, so anything a handler captures must be
 * declared before the server.
 */
#include "pkg/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/basetest/basetest.h"
#include "pkg/base/basetest/sockets.h"
#include "pkg/base/strings.h"

namespace velto::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A request as the server read it.
struct Seen {
  std::string head;  // request line and fields, CRLFs included
  std::string body;
};

// What the server does with a request: writes `raw` (after `delay`), or never answers.
struct Reply {
  std::string raw;
  std::chrono::milliseconds delay{0};
  // Takes precedence over the other fields: the connection's thread sleeps until the server is
  // destroyed, and `raw` is not written.
  bool hang = false;
  bool drop = false;  // close the connection after writing `raw`
};

// The Content-Length lets the client find the end of the body on a connection that stays open.
// Each entry in `fields` must bring its own CRLF. Answer(200, "ok") gives "HTTP/1.1 200 X", then
// "Content-Length: 2", an empty line and "ok".
std::string Answer(int status, std::string_view body, std::string_view fields = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(fields) +
         "\r\n" + std::string(body);
}

// An HTTP/1.1 server on 127.0.0.1 that keeps connections alive and answers each request
// with the handler's bytes; one thread a connection.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<Reply(const Seen&)> handler)
      : handler_(std::move(handler)) {
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. Servers that live at the same time therefore never compete for a fixed port.
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listenFd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket as soon as it runs.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    {
      // Setting the flag and shutting the sockets down under one lock leaves no gap: a connection
      // is either in fds_ by now and shut down here, or AcceptLoop sees stopping_ and closes it.
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    // The acceptor appends to threads_, so it must have ended before that vector is walked without
    // the lock. The descriptors are closed last: closed earlier, a number could be reused while a
    // Serve thread still reads from it.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Closes the first `n` connections it accepted that are still open, as a server does with
  // connections idle past its keep-alive time-out.
  void CloseConnections(size_t n) {
    std::lock_guard lock(mu_);
    // closed_ remembers how far earlier calls came. With five accepted connections, calls with n =
    // 2, 4 and 1 made after the second, fourth and fifth was accepted would shut down 0-1, then
    // 2-3, then 4. Only a shutdown happens here; the destructor closes the descriptors.
    for (; closed_ < fds_.size() && n > 0; ++closed_, --n) shutdown(fds_[closed_], SHUT_RDWR);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept(listenFd_, nullptr, nullptr);
      // The destructor's shutdown of the listening socket makes accept fail, which ends the loop.
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      ++connections_;
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    // Outlives a single request: a read may bring bytes beyond the current head or body, and these
    // stay here for the next turn of the loop.
    std::string buf;
    char chunk[16384];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // Zero means that the client closed or that this side was shut down. Either way the thread
        // ends and leaves the descriptor to the destructor.
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      Seen s{buf.substr(0, end + 4), ""};
      buf.erase(0, end + 4);
      size_t length = 0;
      // The first CRLF found ends the request line, so the scan starts at the first field. For
      // "Content-Length: 8" the CRLF is at 17, so the two characters " 8" go to stoul, which skips
      // the space. Without the field the length stays 0.
      for (size_t at = 0; (at = s.head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        std::string_view line = std::string_view(s.head).substr(at);
        if (line.size() > 15 && EqualFold(line.substr(0, 15), "content-length:")) {
          length = std::stoul(std::string(line.substr(15, line.find("\r\n") - 15)));
        }
      }
      while (buf.size() < length) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      s.body = buf.substr(0, length);
      buf.erase(0, length);
      // Called without mu_, so handlers of several connections can run at once and may wait for
      // one another.
      Reply reply = handler_(s);
      {
        std::unique_lock lock(mu_);
        // Recorded before the answer is written, so a client that has its answer finds its request
        // in seen().
        seen_.push_back(s);
        if (reply.hang) {
          stopped_.wait(lock, [this] { return stopping_; });
          return;
        }
        // Doubles as the delay and the stop check: it returns stopping_, at once when the delay is
        // zero, and the wait releases mu_ so that other connections go on.
        if (stopped_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
      }
      // write may take only part of the bytes, so the loop continues from where it stopped.
      for (size_t off = 0; off < reply.raw.size();) {
        ssize_t n = write(fd, reply.raw.data() + off, reply.raw.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      if (reply.drop) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  std::function<Reply(const Seen&)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_
  size_t closed_ = 0;                 // fds_[0, closed_) were shut down; guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<Seen> seen_;            // guarded by mu_
  std::thread acceptor_;
};

// A loopback port with nothing listening on it.
int DeadPort() {
  // Binds to port 0 to learn a free port, then closes the socket without ever calling listen, so a
  // connection attempt there is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The reference points into the error held by `r`, so `r` must outlive it. When `r` is a success
// or holds another kind of error, the test is marked failed and the static kNone stands in, which
// lets the caller's remaining checks run without a null pointer.
const TransferError& Failed(const Result<Response>& r) {
  EXPECT_FALSE(r.ok());
  const auto* failed = r.ok() ? nullptr : errors::As<TransferError>(r.error());
  static const TransferError kNone(Failure::kOther, "", "", false);
  EXPECT_NE(failed, nullptr) << (r.ok() ? "ok" : r.error().Text());
  return failed != nullptr ? *failed : kNone;
}

TEST(Connection, SendsTheFieldsAsWrittenAndParsesTheAnswers) {
  LoopbackServer server([](const Seen&) {
    // An interim answer first: its fields are not the answer's.
    return Reply{"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" +
                 Answer(201, "made",
                        "x-clickhouse-exception-code:  42 \r\nSet-Cookie: a\r\n"
                        "set-cookie:\tb\r\n")};
  });
  // The agent is set for the connection as a whole, while the other fields come with each request.
  Connection conn({.userAgent = "velto-test/1"});
  Header h;
  h.AddCanonical("X-ClickHouse-User", "velto");
  h.AddCanonical("Content-Type", "text/plain; charset=UTF-8");
  // libcurl drops a field given to it as a bare "Name:", so an empty value is a case of its own;
  // it must still reach the server as "X-Empty:".
  h.AddCanonical("X-Empty", "");
  auto r = conn.Do(
      Context::Background(),
      {.url = server.url("/q?a=1"), .header = &h, .body = "SELECT 1", .maxResponseBytes = 100});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(r->header.Has("X-Interim"));
  // The server sent the name in lower case with blanks around the value: lookups ignore case, and
  // the blanks are trimmed. The two cookies below stay separate values, in the order they arrived.
  EXPECT_EQ(r->header.Get("X-ClickHouse-Exception-Code"), "42");
  EXPECT_EQ(r->header.Values("Set-Cookie"), (std::vector<std::string_view>{"a", "b"}));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& head = seen[0].head;
  EXPECT_THAT(head, StartsWith("POST /q?a=1 HTTP/1.1\r\n"));
  // Names keep their spelling; the agent comes in libcurl's place, before Accept and the
  // caller's fields; no 100-continue round trip is asked for.
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: velto-test/1\r\nAccept: */*\r\n"
                              "X-ClickHouse-User: velto\r\n"
                              "Content-Type: text/plain; charset=UTF-8\r\nX-Empty:\r\n"));
  // "SELECT 1" is 8 bytes long.
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 8\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Expect")));
  EXPECT_EQ(seen[0].body, "SELECT 1");
}

TEST(Connection, BodiesOfAnySizeGoOutWhole) {
  LoopbackServer server([](const Seen&) { return Reply{Answer(204, "")}; });
  Connection conn;
  // Past 1 MiB libcurl would otherwise ask for "100-continue" and wait for it.
  for (size_t size : {size_t{0}, size_t{2} << 20}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'b');
    auto r = conn.Do(Context::Background(), {.url = server.url(), .body = body});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 204);
    const Seen seen = server.seen().back();
    EXPECT_THAT(seen.head, HasSubstr("\r\nContent-Length: " + std::to_string(size) + "\r\n"));
    EXPECT_THAT(seen.head, Not(HasSubstr("Expect")));
    // This connection was made without a user agent, so the field is left out altogether.
    EXPECT_THAT(seen.head, Not(HasSubstr("User-Agent")));
    EXPECT_EQ(seen.body, body);
  }
}

TEST(Connection, BodyLimitFailsOrTruncatesAsTheCallerChooses) {
  const std::string big(100000, 'x');  // arrives in several writes of libcurl
  // The request body tells the server how many bytes to answer with: "101" brings back 101 times
  // 'x'.
  LoopbackServer server(
      [&](const Seen& s) { return Reply{Answer(200, big.substr(0, std::stoul(s.body)))}; });
  struct Case {
    size_t size;
    size_t limit;
    Overflow overflow;
    bool fails;
    size_t kept;
    bool truncated;
  };
  // The limit is inclusive: 100 bytes under a limit of 100 arrive whole in both modes, while 101
  // bytes either fail or keep the first 100 with `truncated` set. A limit of 0 with kTruncate
  // still delivers the status, with an empty body.
  const Case cases[] = {
      {0, 0, Overflow::kFail, false, 0, false},
      {100, 100, Overflow::kFail, false, 100, false},
      {101, 100, Overflow::kFail, true, 0, false},
      {100000, 99999, Overflow::kFail, true, 0, false},
      {100, 100, Overflow::kTruncate, false, 100, false},
      {101, 100, Overflow::kTruncate, false, 100, true},
      {100000, 10, Overflow::kTruncate, false, 10, true},
      {100000, 0, Overflow::kTruncate, false, 0, true},
  };
  // Shared by all cases, so each one also shows that a failed or truncated exchange before it does
  // no harm to the next.
  Connection conn;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit) +
                 (c.overflow == Overflow::kFail ? " fail" : " truncate"));
    std::string size = std::to_string(c.size);
    auto r = conn.Do(
        Context::Background(),
        {.url = server.url(), .body = size, .maxResponseBytes = c.limit, .overflow = c.overflow});
    if (c.fails) {
      EXPECT_EQ(Failed(r).failure, Failure::kTooLarge);
      // The failure came after the connection stood, which `connected` reports apart from the kind
      // of failure.
      EXPECT_TRUE(Failed(r).connected);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, big.substr(0, c.kept));
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST(Connection, ReusesItsConnection) {
  LoopbackServer server([](const Seen&) { return Reply{Answer(200, "ok")}; });
  Connection conn;
  for (int i = 0; i < 3; ++i) {
    auto r = conn.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 10});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(server.connections(), 1);
  // An exchange stopped by the body limit closes its connection; the next one dials again.
  auto tooLarge = conn.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 1});
  EXPECT_EQ(Failed(tooLarge).failure, Failure::kTooLarge);
  auto r = conn.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 10});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(server.connections(), 2);
}

TEST(Connection, TimeOutEndsAnExchangeTheServerNeverAnswers) {
  // The first request gets an answer, which leaves a kept connection behind; every later one
  // hangs. Atomic because the handler runs on a server thread.
  std::atomic<int> calls{0};
  LoopbackServer server(
      [&](const Seen&) { return ++calls == 1 ? Reply{Answer(200, "ok")} : Reply{.hang = true}; });
  Connection conn;
  ASSERT_TRUE(conn.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 10}).ok());
  // Over the kept connection: it stood, though this exchange did not dial it.
  auto r = conn.Do(Context::Background(),
                   {.url = server.url(), .maxResponseBytes = 10, .timeout = 200ms});
  const TransferError& failed = Failed(r);
  EXPECT_EQ(failed.failure, Failure::kTimedOut);
  // The reason is libcurl's fixed text for the error code. The detail goes on with the elapsed
  // time, which varies, so only its start is compared.
  EXPECT_EQ(failed.reason, "Timeout was reached");
  EXPECT_THAT(failed.detail, StartsWith("Operation timed out after "));
  EXPECT_TRUE(failed.connected);
  EXPECT_EQ(server.connections(), 1);
}

TEST(Connection, EndsWithTheContextsOwnError) {
  LoopbackServer server([](const Seen&) { return Reply{.hang = true}; });
  Connection conn;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto r = conn.Do(ctx, {.url = server.url(), .maxResponseBytes = 10});
    // Joined before any ASSERT: a failed one returns from the test, and destroying a thread that
    // is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    // The context's own error comes back, not a TransferError, so callers can compare it directly.
    EXPECT_EQ(r.error(), Canceled());
  }
  {
    // A deadline on the context yields DeadlineExceeded(), unlike the request's own `timeout`,
    // which yields a TransferError with kTimedOut.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto r = conn.Do(ctx, {.url = server.url(), .maxResponseBytes = 10});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DeadlineExceeded());
  }
  // The connection stays usable after a stopped exchange.
  LoopbackServer answering([](const Seen&) { return Reply{Answer(200, "ok")}; });
  auto r = conn.Do(Context::Background(), {.url = answering.url(), .maxResponseBytes = 10});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
}

TEST(Connection, RefusedConnection) {
  int port = DeadPort();
  Connection conn;
  auto r = conn.Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/",
                                           .maxResponseBytes = 10});
  const TransferError& failed = Failed(r);
  EXPECT_EQ(failed.failure, Failure::kConnect);
  // No connection ever stood, in contrast to the time-out and body limit failures.
  EXPECT_FALSE(failed.connected);
  EXPECT_EQ(failed.reason, "Couldn't connect to server");
  EXPECT_THAT(failed.detail, StartsWith("Failed to connect to 127.0.0.1 port " +
                                        std::to_string(port) + " after "));
  EXPECT_THAT(failed.detail, HasSubstr(": Couldn't connect to server"));
  // The error's text is the detailed message, not the shorter `reason`.
  EXPECT_EQ(r.error().Text(), failed.detail);
}

TEST(Connection, OtherFailures) {
  // With an empty `raw`, the server reads the request and then shuts the connection down without
  // sending a byte.
  LoopbackServer dropping([](const Seen&) { return Reply{.drop = true}; });
  Connection conn;
  struct Case {
    std::string url;
    std::string reason;
  };
  // One case for each stage: a scheme the client does not accept, a URL without a host, and a
  // server that hangs up. All share kFailure::kOther, so only `reason` tells them apart.
  const Case cases[] = {
      {"ftp://127.0.0.1/", "Unsupported protocol"},
      {"http://", "URL using bad/illegal format or missing URL"},
      {dropping.url(), "Server returned nothing (no headers, no data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = conn.Do(Context::Background(), {.url = c.url, .maxResponseBytes = 10});
    EXPECT_EQ(Failed(r).failure, Failure::kOther);
    EXPECT_EQ(Failed(r).reason, c.reason);
  }
}

TEST(Connection, DebugNotesCarryNoFieldsOrBodies) {
  // The answer, the key field and the query each contain "secret", so one substring check on the
  // notes covers all three.
  LoopbackServer server([](const Seen&) { return Reply{Answer(200, "secret-rows")}; });
  std::vector<std::string> notes;
  Connection conn({.debug = [&](std::string_view line) { notes.emplace_back(line); }});
  Header h;
  h.AddCanonical("X-ClickHouse-Key", "secret-key");
  auto r =
      conn.Do(Context::Background(),
              {.url = server.url(), .header = &h, .body = "secret-query", .maxResponseBytes = 100});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Without any notes the loop below would pass having checked nothing.
  ASSERT_FALSE(notes.empty());
  for (const std::string& note : notes) {
    EXPECT_THAT(note, Not(HasSubstr("secret")));
    EXPECT_THAT(note, Not(HasSubstr("\n")));
  }
}

TEST(Client, ServesManyThreadsAndKeepsIdleConnections) {
  // The delay makes the four calls overlap, and echoing the body shows whether each caller got the
  // answer to its own request.
  LoopbackServer server([](const Seen& s) { return Reply{Answer(200, s.body), 20ms}; });
  Client client({.maxIdleConnections = 2});
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string body = "call " + std::to_string(i);
      auto r = client.Do(Context::Background(),
                         {.url = server.url(), .body = body, .maxResponseBytes = 100});
      if (r.ok() && r->body == body) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
  // Read after the joins, when no call is in progress. How many connections the threads needed
  // depends on timing, so the later check compares with this number rather than with a fixed one.
  int dialled = server.connections();
  // Sequential calls now run on the two kept connections only.
  for (int i = 0; i < 4; ++i) {
    auto r = client.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 100});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(server.connections(), dialled);
}

// Turns the socket states into text for failure messages: {1, 1, 8} becomes "1 1 8 ".
std::string States(const std::multiset<int>& states) {
  std::string out;
  for (int s : states) out += std::to_string(s) + " ";
  return out;
}

// A server closes connections idle past its keep-alive time-out. Each socket of ours stays
// in CLOSE-WAIT until we close it too, and a pool's older connections may not be used again
// for a long time: the pool closes them itself, and keeps those the server did not close.
TEST(Client, ClosesTheIdleConnectionsItsServerClosed) {
  constexpr int kCalls = 4;
  // Every answer waits until all calls have arrived, so that each has a connection of its own.
  std::mutex mu;
  std::condition_variable arrivedCv;
  int arrived = 0;
  LoopbackServer server([&](const Seen&) {
    std::unique_lock lock(mu);
    ++arrived;
    arrivedCv.notify_all();
    // `arrived` is never reset, so calls after the first four pass at once. The 30 seconds keep a
    // missing call from blocking the test for good.
    arrivedCv.wait_for(lock, 30s, [&] { return arrived >= kCalls; });
    return Reply{Answer(200, "ok")};
  });
  // Room for all four connections, so none is dropped for lack of space, and a short interval so
  // that the pool looks at them soon.
  Client client({.maxIdleConnections = kCalls, .reapInterval = 10ms});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      auto r = client.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 10});
      if (r.ok() && r->status == 200) ++good;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(good.load(), kCalls);
  ASSERT_EQ(server.connections(), kCalls);
  const int port = server.port();
  auto sockets = basetest::SocketsTo(port);
  EXPECT_EQ(sockets.count(basetest::kEstablished), size_t{kCalls}) << States(sockets);

  // The server closes half of them: those are closed, the others kept (they were looked at
  // in the same rounds).
  server.CloseConnections(kCalls / 2);
  EXPECT_TRUE(basetest::Eventually(
      [&] {
        // Both counts are needed: two established sockets alone would also be true while the other
        // two still linger in CLOSE-WAIT.
        return basetest::SocketsTo(port).count(basetest::kEstablished) == kCalls / 2 &&
               basetest::SocketsTo(port).size() == kCalls / 2;
      },
      30s))
      << States(basetest::SocketsTo(port));
  for (int i = 0; i < 2; ++i) {
    auto r = client.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 10});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Still 4: both calls ran on connections that the pool had kept.
  EXPECT_EQ(server.connections(), kCalls);

  // Then the rest; the next call dials again, and its connection too is closed after the
  // server closes it.
  server.CloseConnections(kCalls);
  EXPECT_TRUE(basetest::Eventually([&] { return basetest::SocketsTo(port).empty(); }, 30s))
      << States(basetest::SocketsTo(port));
  auto r = client.Do(Context::Background(), {.url = server.url(), .maxResponseBytes = 10});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(server.connections(), kCalls + 1);
  EXPECT_EQ(basetest::SocketsTo(port).count(basetest::kEstablished), 1u);
  // The first four are already counted as closed, so this reaches the fifth, the one just dialled.
  server.CloseConnections(1);
  EXPECT_TRUE(basetest::Eventually([&] { return basetest::SocketsTo(port).empty(); }, 30s))
      << States(basetest::SocketsTo(port));
}

TEST(QueryEscape, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A space becomes %20 rather than '+', and hex digits are upper case. Escaping works on bytes,
  // so the two-byte UTF-8 character gives two escapes. The last input needs an explicit length, as
  // its first byte is NUL.
  const Case cases[] = {
      {"", ""},
      {"azAZ09-._~", "azAZ09-._~"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"{ws:String}/?#%+", "%7Bws%3AString%7D%2F%3F%23%25%2B"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velto::httpclient
