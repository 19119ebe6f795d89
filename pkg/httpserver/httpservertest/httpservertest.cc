/*
 * Runs a real server on a loopback port and talks to it through plain or TLS sockets, so that a
 * test sees the bytes the server sends and how it ends a connection. The server's constructor
 * binds first and then hands the listener to a thread, which leaves its result for whoever joins
 * it. The clients collect bytes in a buffer and cut answers out of it by the blank line and the
 * Content-Length; what follows an answer stays buffered for the next read.
 */
#include "pkg/httpserver/httpservertest/httpservertest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace velto::httpservertest {

TestServer::TestServer(httpserver::Config config, const httpserver::ServeMux& mux)
    : server_(std::make_unique<httpserver::Server>(std::move(config), mux)) {
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
  // port has to be read before the listener is moved into the thread.
  auto ln = httpserver::Listener::Listen("127.0.0.1:0");
  if (!ln.ok()) Panic("listen: " + ln.error().Text());
  port_ = ln->Port();
  // The lambda is mutable because it moves the listener out again. serveErr_ is written on this
  // thread without a lock, so it may be read only after a join.
  thread_ = std::thread(
      [this, l = std::move(*ln)]() mutable { serveErr_ = server_->Serve(std::move(l)); });
}

TestServer::~TestServer() {
  // Close comes first because the join waits for Serve to return; the server is destroyed last,
  // when the thread no longer uses it.
  server_->Close();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

Error TestServer::served() {
  // Blocks until Serve returns, so the server must have been told to stop before. The joinable
  // test lets this be called again, and lets the destructor run after it.
  if (thread_.joinable()) thread_.join();
  return serveErr_;
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() ends here too, since connect on descriptor -1 fails; either way fd_ becomes
  // -1 and ok() says false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends a FIN but leaves the receiving side open, so the answer can still be read.
void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // descriptor.
  fd_ = -1;
}

namespace {
// Reads what is available within `ms`; 0: closed, -1: time-out or error.
ssize_t ReadSome(int fd, std::string& out, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A close by the peer also makes the socket readable, so it gets past poll and shows as a recv
  // of 0.
  if (::poll(&p, 1, ms) <= 0) return -1;
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) return 0;  // reset counts as closed
  return n;
}
}  // namespace

std::string RawClient::ReadAll(int timeoutMs) {
  // Bytes that an earlier ReadResponse read beyond its answer come first.
  std::string out = std::move(pending_);
  pending_.clear();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    // Less than a millisecond left rounds down to 0, and a negative figure would make poll wait
    // without limit; the floor of 1 rules out both.
    if (ReadSome(fd_, out, std::max(1, left)) <= 0) break;
  }
  return out;
}

std::string RawClient::ReadResponse(int timeoutMs) {
  std::string& buf = pending_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Looks in the buffer before the socket, so answers that arrived together are handed out one
    // by one without another read.
    size_t he = buf.find("\r\n\r\n");
    if (he != std::string::npos) {
      size_t need = he + 4;
      std::string head = buf.substr(0, he);
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = lower.find("\r\ncontent-length:");
      // 17 is the length of the searched text, and strtoul skips the blank after it. For "HTTP/1.1
      // 200 OK", "Content-Length: 5" and the body "hello", he is 34 and need is 38 + 5 = 43.
      // Without the header the answer ends with its head.
      if (cl != std::string::npos) need += std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      if (buf.size() >= need) {
        std::string resp = buf.substr(0, need);
        buf.erase(0, need);
        return resp;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return std::exchange(buf, {});
    // Waits in slices of 100 ms so that the deadline is looked at again; a slice without data
    // gives -1 and goes round, and only a close ends the wait early.
    if (ReadSome(fd_, buf, 100) == 0) return std::exchange(buf, {});
  }
}

bool RawClient::WaitClosed(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string sink;
  while (std::chrono::steady_clock::now() < end) {
    // Whatever still arrives before the close is read and dropped, since unread data would hide
    // the end of the stream.
    if (ReadSome(fd_, sink, 100) == 0) return true;
  }
  return false;
}

std::shared_ptr<ssl_ctx_st> SelfSignedTls() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, which tolerates a peer whose clock is a little behind, until a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, and the key that signs is the certificate's own: that
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    // X509_add_ext stores a copy, so the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, dates, key and extension, so it must come after all of them
  // are set.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // The context took its own references to the certificate and the key; these calls drop only the
  // local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

}  // namespace velto::httpservertest

namespace velto::httpservertest {
namespace {

// True when `got` holds a whole answer that announced its length.
bool CompleteWithLength(const std::string& got) {
  size_t he = got.find("\r\n\r\n");
  if (he == std::string::npos) return false;
  std::string head = got.substr(0, he);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = head.find("\r\ncontent-length:");
  // Without a length an answer never counts as complete, so the readers go on until the stream
  // ends.
  if (cl == std::string::npos) return false;
  return got.size() >= he + 4 + std::strtoul(head.c_str() + cl + 17, nullptr, 10);
}

}  // namespace

std::string TlsExchange(int port, std::string_view request, int timeoutMs) {
  // SSL_write to a server that answered and closed early raises SIGPIPE, which would end the
  // test program; the failed write is all this client needs to see.
  static const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)kSigpipeIgnored;
  RawClient raw(port);
  if (!raw.ok()) return "";
  // 2500 ms becomes 2 s and 500000 us. The limit holds for each socket call, not for the whole
  // exchange.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(raw.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // ALPN names are sent with a length byte in front, here 8 for "http/1.1".
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof(kAlpn));
  // SSL_set_fd does not hand over ownership: the RawClient still closes the socket.
  SSL_set_fd(ssl, raw.fd());
  std::string got;
  if (SSL_connect(ssl) == 1) {
    size_t off = 0;
    while (off < request.size()) {
      // SSL_write takes an int length, so large requests go in pieces of at most 65536 bytes:
      // 100000 bytes go as 65536 and 34464.
      int n = SSL_write(ssl, request.data() + off,
                        static_cast<int>(std::min<size_t>(request.size() - off, 1 << 16)));
      if (n <= 0) break;  // the server may answer and close before taking it all
      off += static_cast<size_t>(n);
    }
    char buf[16384];
    while (!CompleteWithLength(got)) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return got;
}

TlsClient::TlsClient(int port, int timeoutMs) : raw_(port) {
  static const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)kSigpipeIgnored;
  // Without a connection ssl_ and ctx_ stay null, which is why the destructor tests them.
  if (!raw_.ok()) return;
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(raw_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(ctx_);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl_, kAlpn, sizeof(kAlpn));
  SSL_set_fd(ssl_, raw_.fd());
  ok_ = SSL_connect(ssl_) == 1;
}

TlsClient::~TlsClient() {
  // SSL_free sends no close_notify, and raw_ is destroyed after this body, so the server sees only
  // the TCP end.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool TlsClient::Send(std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 16)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TlsClient::ShutdownWrite() { ::shutdown(raw_.fd(), SHUT_WR); }

bool TlsClient::ReadMore() {
  // Once an end is recorded it stays, and the SSL object is not read again.
  if (end_ != End::kOpen) return false;
  char buf[16384];
  // SSL_get_error also looks at the thread's error queue, and the cases below look at errno;
  // leftovers of an earlier call would make this read look like a failure of another kind.
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl_, buf, sizeof(buf));
  if (n > 0) {
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  const int err = SSL_get_error(ssl_, n);
  const unsigned long code = ERR_peek_error();
  if (err == SSL_ERROR_ZERO_RETURN) {
    end_ = End::kCloseNotify;
  } else if ((err == SSL_ERROR_SYSCALL && code == 0 && errno == 0) ||
             (err == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    end_ = End::kTcpOnly;
  } else if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false;  // the time-out: still open
  } else {
    end_ = End::kFailed;
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    error_ = "SSL error " + std::to_string(err) + " errno " + std::to_string(errno) + " " + text;
  }
  return false;
}

std::string TlsClient::ReadResponse() {
  while (!CompleteWithLength(pending_) && ReadMore()) {
  }
  // No complete answer came, so whatever did arrive is returned and the buffer emptied.
  if (!CompleteWithLength(pending_)) return std::exchange(pending_, {});
  size_t he = pending_.find("\r\n\r\n");
  std::string head = pending_.substr(0, he);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The header is present, as CompleteWithLength has just found it.
  size_t cl = head.find("\r\ncontent-length:");
  size_t need = he + 4 + std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  std::string resp = pending_.substr(0, need);
  pending_.erase(0, need);
  return resp;
}

std::string TlsClient::ReadAll() {
  while (ReadMore()) {
  }
  return std::exchange(pending_, {});
}

}  // namespace velto::httpservertest
