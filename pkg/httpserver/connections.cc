// Starts connections: cleartext HTTP/1.1 (with optional HTTP/2 prior knowledge), and TLS
// with ALPN deciding between HTTP/2 and HTTP/1.1.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <optional>

#include "pkg/httpserver/core.h"
#include "pkg/httpserver/http1_conn.h"
#include "pkg/httpserver/http2_conn.h"

namespace velto::httpserver::internal {

void StartHttp1(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket,
                std::string remote) {
  auto conn = std::make_shared<Http1Conn<asio::ip::tcp::socket>>(core, std::move(socket),
                                                                 std::move(remote));
  conn->Start();
}

namespace {

// The TLS handshake, under the read time-out; then the protocol ALPN chose. Until the
// client's first bytes arrive the connection is a bare socket, idle, with no TLS state and no
// handshake slot, and it may stay so for kTlsFirstByteTimeout only. With the first bytes it
// takes one of the server's pending handshake slots (losing it, and closing, if it is the
// oldest when the slots run out) and its TLS stream is made.
class Handshake : public Conn, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket, std::string remote)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        remote_(std::move(remote)),
        executor_(socket_.get_executor()),
        deadline_(executor_) {}
  ~Handshake() override { core_->Unregister(this); }

  void Start() {
    core_->Register(this, shared_from_this());
    if (core_->closing()) return Close();
    acceptedAt_ = Clock::now();
    core_->admission().Waiting(*this);
    deadline_.Set(acceptedAt_ + std::min<Clock::duration>(kTlsFirstByteTimeout,
                                                          core_->config().ReadTimeout),
                  shared_from_this(), &Handshake::Close);
    WaitForBytes();
  }
  void BeginShutdown() override { ForceClose(); }
  void ForceClose() override {
    asio::post(executor_, [self = shared_from_this()] { self->Close(); });
  }
  void CloseIfWaiting() override {
    asio::post(executor_, [self = shared_from_this()] {
      if (self->closed_) return;
      // A ClientHello that arrived is a handshake about to begin.
      if (self->stream_ || SocketHasBytes(self->socket_)) {
        return self->core_->admission().Spared(self.get());
      }
      self->core_->admission().ClosedAtBound(self.get());
      self->Close();
    });
  }

 private:
  asio::ip::tcp::socket& Lowest() { return stream_ ? stream_->next_layer() : socket_; }

  void WaitForBytes() {
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         self->Guarded([&] { self->OnReadable(ec); });
                       });
  }

  void OnReadable(boost::system::error_code ec) {
    if (closed_) return;
    if (ec) return Close();
    // A peer that closed without a word needs no TLS state to be turned away.
    char byte;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Close();
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WaitForBytes();
      return Close();
    }
    Admission::Busy(*this);
    core_->admission().BeginHandshake(this);
    deadline_.Set(acceptedAt_ + core_->config().ReadTimeout, shared_from_this(),
                  &Handshake::Close);
    stream_.emplace(std::move(socket_), core_->SslContext());
    stream_->async_handshake([self = shared_from_this()](boost::system::error_code e) {
                               self->Guarded([&] { self->OnHandshake(e); });
                             });
  }

  void OnHandshake(boost::system::error_code ec) {
    deadline_.Cancel();
    if (ec || closed_) return Close();
    core_->admission().EndHandshake(this);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    closed_ = true;  // ownership of the stream moves on
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      StartHttp2(core_, std::move(*stream_), remote_, std::string());
    } else {
      auto conn = std::make_shared<Http1Conn<TlsStream>>(core_, std::move(*stream_), remote_);
      conn->Start();
    }
    stream_.reset();  // what is left of it after the move
  }

  template <class F>
  void Guarded(F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      try {
        core_->Log(std::string("http: TLS connection from ") + remote_ + ": " + e.what());
      } catch (...) {
      }
      Close();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_.Cancel();
    boost::system::error_code ignored;
    Lowest().close(ignored);
    core_->admission().EndHandshake(this);
  }

  std::shared_ptr<ServerCore> core_;
  asio::ip::tcp::socket socket_;  // until the first bytes arrive
  std::optional<TlsStream> stream_;
  std::string remote_;
  asio::any_io_executor executor_;  // the connection's loop
  Deadline deadline_;
  Clock::time_point acceptedAt_{};
  bool closed_ = false;
};

}  // namespace

void StartTls(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket,
              std::string remote) {
  auto hs = std::make_shared<Handshake>(core, std::move(socket), std::move(remote));
  hs->Start();
}

}  // namespace velto::httpserver::internal
