// Starts connections: cleartext HTTP/1.1 (with optional HTTP/2 prior knowledge), and TLS
// with ALPN deciding between HTTP/2 and HTTP/1.1.
#include <openssl/ssl.h>

#include "pkg/httpserver/core.h"
#include "pkg/httpserver/http1_conn.h"
#include "pkg/httpserver/http2_conn.h"

namespace velto::httpserver::internal {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

void StartHttp1(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket,
                std::string remote) {
  auto conn = std::make_shared<Http1Conn<asio::ip::tcp::socket>>(core, std::move(socket),
                                                                 std::move(remote));
  conn->Start();
}

namespace {

// The TLS handshake, under the read time-out; then the protocol ALPN chose.
class Handshake : public Conn, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket, std::string remote,
            asio::ssl::context& ssl)
      : core_(std::move(core)),
        stream_(std::move(socket), ssl),
        remote_(std::move(remote)),
        deadline_(stream_.next_layer().get_executor()) {}
  ~Handshake() override { core_->Unregister(this); }

  void Start() {
    core_->Register(this, shared_from_this());
    deadline_.Set(Clock::now() + core_->config().ReadTimeout, shared_from_this(),
                  &Handshake::Close);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](boost::system::error_code ec) {
                              try {
                                self->OnHandshake(ec);
                              } catch (const std::exception& e) {
                                self->core_->Log(std::string("http: TLS connection from ") +
                                                 self->remote_ + ": " + e.what());
                                self->Close();
                              }
                            });
  }
  void BeginShutdown() override { ForceClose(); }
  void ForceClose() override {
    asio::post(stream_.next_layer().get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void OnHandshake(boost::system::error_code ec) {
    deadline_.Cancel();
    if (ec || closed_) return Close();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    closed_ = true;  // ownership of the stream moves on
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      StartHttp2(core_, std::move(stream_), remote_, std::string());
      return;
    }
    auto conn = std::make_shared<Http1Conn<TlsStream>>(core_, std::move(stream_), remote_);
    conn->Start();
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }

  std::shared_ptr<ServerCore> core_;
  TlsStream stream_;
  std::string remote_;
  Deadline deadline_;
  bool closed_ = false;
};

}  // namespace

void StartTls(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket,
              std::string remote) {
  auto hs =
      std::make_shared<Handshake>(core, std::move(socket), std::move(remote), core->SslContext());
  hs->Start();
}

}  // namespace velto::httpserver::internal
