// TlsStream over real loopback sockets: the server side on a loop thread of its own, the
// client a blocking OpenSSL client or an asio::ssl::stream, so that both ends are OpenSSL.
#include "pkg/httpserver/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>

#include "pkg/base/basetest/basetest.h"
#include "pkg/base/panic.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"

namespace velto::httpserver::internal {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What must happen takes at most this long; a hang fails the test instead of stalling it.
constexpr auto kPatience = 15s;
// Socket buffers small enough that a few hundred KiB fill them and writes must wait.
constexpr int kSmallSocketBuffer = 8 * 1024;

// Bytes that show a lost, doubled or reordered record.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A blocking OpenSSL client on a socket of its own, with small socket buffers.
class BlockingClient {
 public:
  explicit BlockingClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSmallSocketBuffer, sizeof(kSmallSocketBuffer));
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSmallSocketBuffer, sizeof(kSmallSocketBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~BlockingClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  SSL* ssl() { return ssl_; }
  bool Handshake() { return SSL_connect(ssl_) == 1; }
  bool Write(std::string_view data) {
    size_t n = 0;
    return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size();
  }
  // Up to `n` bytes, fewer when the stream ends or fails first.
  std::string Read(size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      size_t k = 0;
      if (SSL_read_ex(ssl_, got.data() + have, n - have, &k) != 1) break;
      have += k;
    }
    got.resize(have);
    return got;
  }
  bool SendRaw(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void CloseNotify() { SSL_shutdown(ssl_); }
  // A FIN without close_notify. (A close with unread bytes, such as the session tickets,
  // would be a reset.)
  void CloseTcp() { ::shutdown(fd_, SHUT_WR); }
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// An asio::ssl::stream client with small socket buffers on a loop run by the calling thread,
// for sending and receiving at once.
class AsioClient {
 public:
  explicit AsioClient(int port) : ctx_(asio::ssl::context::tls_client), stream_(loop_, ctx_) {
    tcp::socket& s = stream_.next_layer();
    s.open(tcp::v4());
    s.set_option(asio::socket_base::send_buffer_size(kSmallSocketBuffer));
    s.set_option(asio::socket_base::receive_buffer_size(kSmallSocketBuffer));
    s.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)});
  }
  error_code Handshake() {
    error_code ec;
    stream_.handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }

  struct Outcome {
    error_code write = asio::error::timed_out, read = asio::error::timed_out,
               shutdown = asio::error::timed_out;
    std::string got;
  };
  // Writes `out` while reading `want` bytes; once both are done sends close_notify and waits
  // for the server's.
  Outcome Exchange(const std::string& out, size_t want) {
    Outcome o;
    o.got.resize(want);
    int left = 2;
    auto oneDone = [&] {
      if (--left == 0) stream_.async_shutdown([&](error_code ec) { o.shutdown = ec; });
    };
    asio::async_write(stream_, asio::buffer(out), [&](error_code ec, size_t) {
      o.write = ec;
      oneDone();
    });
    asio::async_read(stream_, asio::buffer(o.got), [&](error_code ec, size_t n) {
      o.read = ec;
      o.got.resize(n);
      oneDone();
    });
    loop_.run_for(kPatience);
    return o;
  }

 private:
  asio::io_context loop_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};

struct Result {
  error_code ec = asio::error::timed_out;  // until the handler ran
  size_t n = 0;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest()
      : ctx_(httpservertest::SelfSignedTls()),
        acceptor_(loop_, {asio::ip::address_v4::loopback(), 0}),
        work_(loop_.get_executor()) {
    // Accepted sockets take these over.
    acceptor_.set_option(asio::socket_base::send_buffer_size(kSmallSocketBuffer));
    acceptor_.set_option(asio::socket_base::receive_buffer_size(kSmallSocketBuffer));
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~TlsStreamTest() override {
    // Pending operations end with errors; the loop runs their handlers before it stops.
    asio::post(loop_, [this] {
      handshaking_.reset();
      stream_.reset();
      plain_.reset();
    });
    work_.reset();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  // The server's end of the next connection (its client has connected already).
  tcp::socket Accept() { return acceptor_.accept(); }

  // Runs `f` on the loop and waits for it.
  template <class F>
  void OnLoop(F f) {
    std::promise<void> done;
    asio::post(loop_, [&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  }

  // The completion handler of the operations under test. It fails the test when called from
  // inside the call that started its operation.
  struct Handler {
    TlsStreamTest* test;
    std::shared_ptr<std::promise<Result>> done;
    void operator()(error_code ec, size_t n = 0) const {
      EXPECT_FALSE(test->initiating_) << "handler called from inside its initiating call";
      done->set_value({ec, n});
    }
  };
  // Starts an operation on the loop: `start` gets its handler.
  template <class Start>
  std::future<Result> Begin(Start start) {
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    asio::post(loop_, [this, start = std::move(start), done]() mutable {
      initiating_ = true;
      try {
        start(Handler{this, done});
      } catch (const std::exception& e) {  // a Panic: fail this test, not the whole program
        ADD_FAILURE() << e.what();
      }
      initiating_ = false;
    });
    return result;
  }
  static Result Get(std::future<Result>& f) {
    if (f.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not complete";
      return {};
    }
    return f.get();
  }
  static Result Get(std::future<Result>&& f) { return Get(f); }

  // Accepts `client`'s connection and runs the handshake with it. The server's stream is
  // built in one place and moved to stream_ after the handshake, as the server does.
  error_code Handshake(BlockingClient& client) {
    auto hs = HandshakeBegin();
    EXPECT_TRUE(client.Handshake());
    return HandshakeEnd(hs);
  }
  error_code Handshake(AsioClient& client) {
    auto hs = HandshakeBegin();
    EXPECT_FALSE(client.Handshake());
    return HandshakeEnd(hs);
  }
  std::future<Result> HandshakeBegin() {
    return Begin([this, s = Accept()](Handler h) mutable {
      handshaking_.emplace(std::move(s), ctx_.get());
      handshaking_->async_handshake(h);
    });
  }
  error_code HandshakeEnd(std::future<Result>& hs) {
    Result r = Get(hs);
    OnLoop([this] {
      stream_.emplace(std::move(*handshaking_));
      handshaking_.reset();
    });
    return r.ec;
  }

  // Reads into a string of up to `max` bytes.
  std::future<Result> ReadSome(std::string& into, size_t max) {
    into.assign(max, '\0');
    return Begin([this, &into](Handler h) { stream_->async_read_some(asio::buffer(into), h); });
  }

  // Echoes until the client's stream ends, then sends close_notify. Result: how reading
  // ended and how the shutdown went (n: 1 when it succeeded).
  std::future<Result> Echo() {
    auto done = std::make_shared<std::promise<Result>>();
    asio::post(loop_, [this, done] {
      echoBuf_.resize(64 * 1024);
      EchoRound(done);
    });
    return done->get_future();
  }
  void EchoRound(std::shared_ptr<std::promise<Result>> done) {
    stream_->async_read_some(asio::buffer(echoBuf_), [this, done](error_code ec, size_t n) {
      if (ec) return Finish(ec, done);
      asio::async_write(*stream_, asio::buffer(echoBuf_, n), [this, done](error_code ec, size_t) {
        if (ec) return done->set_value({ec, 0});
        EchoRound(done);
      });
    });
  }
  // Sends `out` while reading until the client's stream ends, then sends close_notify.
  std::future<Result> SendWhileReceiving(const std::string& out, std::string& in) {
    auto done = std::make_shared<std::promise<Result>>();
    asio::post(loop_, [this, done, &out, &in] {
      auto left = std::make_shared<int>(2);
      auto end = std::make_shared<error_code>();
      auto oneDone = [this, done, left, end] {
        if (--*left == 0) Finish(*end, done);
      };
      asio::async_write(*stream_, asio::buffer(out), [oneDone](error_code ec, size_t) {
        EXPECT_FALSE(ec) << ec.message();
        oneDone();
      });
      Collect(in, [end, oneDone](error_code ec) {
        *end = ec;
        oneDone();
      });
    });
    return done->get_future();
  }
  template <class Then>
  void Collect(std::string& in, Then then) {
    echoBuf_.resize(16 * 1024);
    stream_->async_read_some(asio::buffer(echoBuf_), [this, &in, then](error_code ec, size_t n) {
      in.append(echoBuf_.data(), n);
      if (ec) return then(ec);
      Collect(in, then);
    });
  }
  void Finish(error_code readEnd, std::shared_ptr<std::promise<Result>> done) {
    stream_->async_shutdown([done, readEnd](error_code ec) {
      done->set_value({readEnd, ec ? 0u : 1u});
    });
  }

  asio::io_context loop_;
  std::shared_ptr<ssl_ctx_st> ctx_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // On the loop only:
  bool initiating_ = false;
  std::optional<TlsStream> handshaking_;
  std::optional<TlsStream> stream_;
  std::optional<tcp::socket> plain_;
  std::string echoBuf_;
};

TEST_F(TlsStreamTest, EchoesThroughAsyncWrite) {
  // One byte; just over one record; many records, far more than the socket buffers hold.
  for (size_t size : {size_t{1}, size_t{16 * 1024 + 1}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    AsioClient client(port());
    ASSERT_FALSE(Handshake(client));
    auto echo = Echo();
    const std::string data = Pattern(size, static_cast<uint32_t>(size));
    AsioClient::Outcome o = client.Exchange(data, data.size());
    EXPECT_FALSE(o.write) << o.write.message();
    EXPECT_FALSE(o.read) << o.read.message();
    EXPECT_TRUE(o.got == data) << "the echo differs";
    Result r = Get(echo);
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
    EXPECT_EQ(r.n, 1u) << "close_notify was not sent";
    EXPECT_FALSE(o.shutdown) << o.shutdown.message();
  }
}

TEST_F(TlsStreamTest, ReadsAndWritesAtOnce) {
  // Both ends send 4 MiB before reading it: the server's writes wait for the socket while a
  // read of its own is pending beside them.
  AsioClient client(port());
  ASSERT_FALSE(Handshake(client));
  const std::string toClient = Pattern(4 << 20, 1), toServer = Pattern(4 << 20, 2);
  std::string atServer;
  auto server = SendWhileReceiving(toClient, atServer);
  AsioClient::Outcome o = client.Exchange(toServer, toClient.size());
  EXPECT_FALSE(o.write) << o.write.message();
  EXPECT_FALSE(o.read) << o.read.message();
  EXPECT_TRUE(o.got == toClient) << "the client got other bytes";
  Result r = Get(server);
  EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
  EXPECT_TRUE(atServer == toServer) << "the server got " << atServer.size() << " other bytes";
  EXPECT_EQ(r.n, 1u);
  EXPECT_FALSE(o.shutdown) << o.shutdown.message();
}

TEST_F(TlsStreamTest, KeyUpdateFromTheClientIsReadThroughAndAnswered) {
  BlockingClient client(port());
  ASSERT_FALSE(Handshake(client));
  ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_TRUE(client.Write("ping"));  // the KeyUpdate goes out first
  std::string got;
  Result r = Get(ReadSome(got, 16));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(got.substr(0, r.n), "ping");
  // The server owes its own KeyUpdate, which goes out before its next record.
  const std::string pong = "pong";
  Result w = Get(Begin([&](Handler h) { asio::async_write(*stream_, asio::buffer(pong), h); }));
  EXPECT_FALSE(w.ec) << w.ec.message();
  EXPECT_EQ(client.Read(4), "pong");
}

TEST_F(TlsStreamTest, EndOfTheClientsStream) {
  struct Case {
    std::string name;
    std::string before;  // sent before the end
    void (*end)(BlockingClient&);
    error_code want;
  } cases[] = {
      {"close_notify after data", "hello", [](BlockingClient& c) { c.CloseNotify(); },
       asio::error::eof},
      {"TCP close after data", "hello", [](BlockingClient& c) { c.CloseTcp(); }, asio::error::eof},
      {"TCP close", "", [](BlockingClient& c) { c.CloseTcp(); }, asio::error::eof},
      {"reset", "", [](BlockingClient& c) { c.Reset(); }, asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingClient client(port());
    ASSERT_FALSE(Handshake(client));
    if (!c.before.empty()) {
      ASSERT_TRUE(client.Write(c.before));
    }
    c.end(client);
    // What came before the end is read first, however the two arrive.
    std::string got, buf;
    Result r;
    for (;;) {
      r = Get(ReadSome(buf, 64));
      got.append(buf, 0, r.n);
      if (r.ec || r.n == 0) break;
    }
    EXPECT_EQ(got, c.before);
    EXPECT_EQ(r.ec, c.want) << r.ec.message();
    // And the end stays, for reads and for waits.
    Result again = Get(ReadSome(buf, 64));
    EXPECT_EQ(again.ec, c.want) << again.ec.message();
    Result wait = Get(Begin([&](Handler h) { stream_->async_wait_readable(h); }));
    EXPECT_FALSE(wait.ec) << "a read would not wait: " << wait.ec.message();
  }
}

TEST_F(TlsStreamTest, HandshakeWithAClientThatSpeaksNoTls) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close;         // then a FIN
    int wantReason;     // of the SSL category; 0: only the category is checked
    error_code wantEc;  // else this exact error
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, SSL_R_HTTP_REQUEST, {}},
      {"garbage",
       std::string("\x16\x03\x01\x00\x08garbage!", 13) + std::string(64, '\x7f'),
       false,
       0,
       {}},
      {"half a ClientHello", std::string("\x16\x03\x01\x02\x00\x01", 6), true, 0, asio::error::eof},
      {"nothing", "", true, 0, asio::error::eof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingClient client(port());
    ASSERT_TRUE(client.connected());
    auto hs = HandshakeBegin();
    ASSERT_TRUE(client.SendRaw(c.bytes));
    if (c.close) client.CloseTcp();
    error_code ec = HandshakeEnd(hs);
    if (c.wantEc) {
      EXPECT_EQ(ec, c.wantEc) << ec.message();
    } else {
      EXPECT_EQ(&ec.category(), &asio::error::get_ssl_category()) << ec.message();
      if (c.wantReason != 0) {
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), c.wantReason)
            << ec.message();
      }
    }
    // The stream is done for: a read fails the same way and touches nothing.
    std::string buf;
    EXPECT_EQ(Get(ReadSome(buf, 16)).ec, ec);
  }
}

TEST_F(TlsStreamTest, WithoutAnSslObjectEveryOperationFails) {
  BlockingClient client(port());
  tcp::socket s = Accept();
  OnLoop([&] {
    stream_.emplace(std::move(s), nullptr);
    EXPECT_EQ(stream_->native_handle(), nullptr);
  });
  std::string buf(16, '\0');
  const std::string out = "x";
  std::function<void(Handler)> ops[] = {
      [&](Handler h) { stream_->async_handshake(h); },
      [&](Handler h) { stream_->async_read_some(asio::buffer(buf), h); },
      [&](Handler h) { asio::async_write(*stream_, asio::buffer(out), h); },
      [&](Handler h) { stream_->async_shutdown(h); },
      [&](Handler h) { stream_->async_wait_readable(h); },
  };
  for (auto& op : ops) {
    Result r = Get(Begin(op));
    EXPECT_TRUE(r.ec);
    EXPECT_NE(r.ec, asio::error::timed_out);
  }
}

TEST_F(TlsStreamTest, ClosingWhileAReadAndAWriteWaitEndsBoth) {
  const std::string big = Pattern(8 << 20, 3);  // far more than the socket buffers take
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "stream destroyed" : "socket closed");
    BlockingClient client(port());  // never reads
    ASSERT_FALSE(Handshake(client));
    std::string buf;
    auto read = ReadSome(buf, 64);
    // asio::async_write holds on to the stream between its steps: a stream it writes to may
    // be closed but not destroyed. A single step may meet either.
    auto write = Begin([&](Handler h) {
      if (destroy) return stream_->async_write_some(asio::buffer(big), h);
      asio::async_write(*stream_, asio::buffer(big), h);
    });
    // Until the client's receive buffer and the server's send buffer are full.
    int fd = -1;
    OnLoop([&] { fd = stream_->next_layer().native_handle(); });
    ASSERT_TRUE(basetest::Eventually([&] {
      int queued = 0, arrived = 0;
      return ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 &&
             ioctl(client.fd(), FIONREAD, &arrived) == 0 && arrived > 0;
    }));
    OnLoop([&] {
      if (destroy) {
        stream_.reset();
      } else {
        stream_->next_layer().close();
      }
    });
    Result r = Get(read), w = Get(write);
    EXPECT_EQ(r.ec, asio::error::operation_aborted) << r.ec.message();
    EXPECT_TRUE(w.ec);
    EXPECT_NE(w.ec, asio::error::timed_out);
    EXPECT_LT(w.n, big.size());
    if (!destroy) {
      // The closed descriptor's number goes to the next socket opened, here a client's to which
      // the server sends a few bytes. A read on the closed stream fails and leaves them be.
      BlockingClient other(port());
      tcp::socket otherEnd = Accept();
      ASSERT_EQ(otherEnd.send(asio::buffer("other", 5)), 5u);
      ASSERT_TRUE(basetest::Eventually([&] {
        int arrived = 0;
        return ioctl(other.fd(), FIONREAD, &arrived) == 0 && arrived == 5;
      }));
      EXPECT_EQ(Get(ReadSome(buf, 64)).ec, asio::error::bad_descriptor);
      int left = 0;
      EXPECT_EQ(ioctl(other.fd(), FIONREAD, &left), 0);
      EXPECT_EQ(left, 5);
      if (other.fd() != fd) std::cout << "(the descriptor's number was not reused)\n";
    }
    OnLoop([&] { stream_.reset(); });
  }
}

TEST_F(TlsStreamTest, OneOperationOfEachSideAtATime) {
  BlockingClient client(port());
  ASSERT_FALSE(Handshake(client));
  std::string buf;
  auto read = ReadSome(buf, 64);
  const std::string out = "answer";
  Result w = Get(Begin([&](Handler h) { asio::async_write(*stream_, asio::buffer(out), h); }));
  EXPECT_FALSE(w.ec) << "a write beside a pending read: " << w.ec.message();
  bool panicked = false;
  OnLoop([&] {
    try {
      stream_->async_wait_readable([](error_code) {});
    } catch (const PanicError&) {
      panicked = true;
    }
  });
  EXPECT_TRUE(panicked) << "a second read-side operation was taken";
  EXPECT_EQ(client.Read(out.size()), out);
  ASSERT_TRUE(client.Write("x"));
  EXPECT_EQ(Get(read).n, 1u);
}

TEST_F(TlsStreamTest, WaitReadableCompletesForBytesTheSslObjectHolds) {
  BlockingClient client(port());
  ASSERT_FALSE(Handshake(client));
  const std::string record = Pattern(100, 4);
  ASSERT_TRUE(client.Write(record));  // one record
  std::string first;
  Result r = Get(ReadSome(first, 10));
  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_EQ(r.n, 10u);
  // The rest is decrypted and held; the socket has nothing a wait on it could see.
  OnLoop([&] {
    pollfd p{stream_->next_layer().native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  });
  Result wait = Get(Begin([&](Handler h) { stream_->async_wait_readable(h); }));
  ASSERT_FALSE(wait.ec) << wait.ec.message();
  std::string rest;
  r = Get(ReadSome(rest, 200));
  EXPECT_EQ(first + rest.substr(0, r.n), record);
}

TEST_F(TlsStreamTest, WaitReadableWaitsForTheNextRecord) {
  BlockingClient client(port());
  ASSERT_FALSE(Handshake(client));
  auto wait = Begin([&](Handler h) { stream_->async_wait_readable(h); });
  OnLoop([] {});  // a result known at once would have been delivered before this
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout) << "completed with nothing to read";
  ASSERT_TRUE(client.Write("next"));
  ASSERT_FALSE(Get(wait).ec);
  std::string got;
  Result r = Get(ReadSome(got, 16));
  EXPECT_EQ(got.substr(0, r.n), "next");
}

// This test and the next: Boost 1.81's epoll reactor re-arms a descriptor when a wait starts
// on it, which reports a ready one again, so there they pass even without the streams' own
// readiness check. They hold the behaviour for reactors that do not.
TEST_F(TlsStreamTest, WaitReadableAfterTheReactorSawTheBytes) {
  // The socket's readiness was reported to a wait that took no bytes; the next wait must
  // still see them.
  BlockingClient client(port());
  ASSERT_FALSE(Handshake(client));
  ASSERT_TRUE(client.Write("early"));
  EXPECT_FALSE(Get(Begin([&](Handler h) {
                 stream_->next_layer().async_wait(asio::socket_base::wait_read, h);
               })).ec);
  ASSERT_FALSE(Get(Begin([&](Handler h) { stream_->async_wait_readable(h); })).ec);
  std::string got;
  Result r = Get(ReadSome(got, 16));
  EXPECT_EQ(got.substr(0, r.n), "early");
}

TEST_F(TlsStreamTest, AsyncWaitReadableOnAPlainSocket) {
  struct Case {
    std::string name;
    void (*act)(int fd);  // what the client does
    bool first;           // before the call, else after it
  } cases[] = {
      {"bytes came first", [](int fd) { (void)!::send(fd, "x", 1, MSG_NOSIGNAL); }, true},
      {"closed first", [](int fd) { ::shutdown(fd, SHUT_WR); }, true},
      {"bytes come later", [](int fd) { (void)!::send(fd, "x", 1, MSG_NOSIGNAL); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingClient client(port());
    tcp::socket s = Accept();
    OnLoop([&] { plain_.emplace(std::move(s)); });
    auto begin = [&] { return Begin([&](Handler h) { AsyncWaitReadable(*plain_, h); }); };
    std::future<Result> wait;
    if (c.first) {
      c.act(client.fd());
      // A wait that takes the readiness and no bytes; the next one must still see them.
      EXPECT_FALSE(
          Get(Begin([&](Handler h) { plain_->async_wait(asio::socket_base::wait_read, h); })).ec);
      wait = begin();
    } else {
      wait = begin();
      OnLoop([] {});  // a result known at once would have been delivered before this
      EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout) << "completed with nothing";
      c.act(client.fd());
    }
    EXPECT_FALSE(Get(wait).ec);
    OnLoop([&] { plain_.reset(); });
  }
}

}  // namespace
}  // namespace velto::httpserver::internal
