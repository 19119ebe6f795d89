#include "pkg/httpserver/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

#include "pkg/base/panic.h"

namespace velto::httpserver::internal {

namespace {

boost::system::error_code SslError(unsigned long code) {
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// What OpenSSL left in its error queue after a call that failed outright.
boost::system::error_code QueuedError(boost::system::error_code otherwise) {
  unsigned long code = ERR_get_error();
  return code != 0 ? SslError(code) : otherwise;
}

}  // namespace

TlsState::TlsState(asio::ip::tcp::socket socket, ssl_ctx_st* ctx) : socket_(std::move(socket)) {
  ERR_clear_error();
  // The SSL object's reads and writes must come back with EAGAIN instead of blocking the loop.
  socket_.non_blocking(true, failed_);
  if (failed_) return;
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) {
    failed_ = QueuedError(asio::error::no_memory);
    return;
  }
  // The socket keeps its descriptor (SSL_set_fd's BIO does not close it). OpenSSL writes it
  // with write(2), which raises SIGPIPE on a connection the peer closed: the server that makes
  // TLS streams ignores that signal (ServerCore), so the write fails with EPIPE instead.
  if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    failed_ = QueuedError(asio::error::no_memory);
    return;
  }
  SSL_set_accept_state(ssl_);
  // PARTIAL_WRITE: SSL_write reports each record as it goes out, so a write operation can
  // hand back what went out instead of holding the caller until all of it did.
  // ACCEPT_MOVING_WRITE_BUFFER: a write retried after WANT_WRITE passes the same bytes, but
  // asio's composed writes may pass them at another address.
  // RELEASE_BUFFERS: the record buffers (17 KiB each way) are freed whenever they are empty;
  // this is what keeps an idle connection small.
  // AUTO_RETRY (the default, set again in case the context cleared it): a read that met a
  // post-handshake message (KeyUpdate, NewSessionTicket) goes on reading instead of
  // returning WANT_READ with bytes still in the socket, which would then wait for an edge
  // that never comes.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS | SSL_MODE_AUTO_RETRY);
  // Without renegotiation SSL_write never reads from the socket, so a pending read waiting
  // for the socket cannot have its bytes taken from under it by a write. TLS 1.3 has none
  // anyway; this holds it for contexts that allow TLS 1.2.
  // IGNORE_UNEXPECTED_EOF: a TCP FIN without close_notify ends what the peer sends, as a
  // close_notify does, instead of failing the connection with a decode_error alert: a client
  // that sent its whole request and shut its side still gets the answer.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsState::~TlsState() {
  // Frees the SSL object only; the socket closes its descriptor after.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsState::BeginRead() {
  if (reading_) Panic("TlsStream: a read-side operation started while another is pending");
  reading_ = true;
}

void TlsState::BeginWrite() {
  if (writing_) Panic("TlsStream: a write-side operation started while another is pending");
  writing_ = true;
}

bool TlsState::Usable(boost::system::error_code& ec) const {
  if (failed_) {
    ec = failed_;
    return false;
  }
  // The SSL object still holds the descriptor's number, which the system hands out again
  // once the socket is closed: after a close no SSL call may touch it.
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return false;
  }
  return true;
}

template <class F>
int TlsState::Call(F&& call) {
  ERR_clear_error();
  errno = 0;
  int ret = call();
  if (ret > 0) return SSL_ERROR_NONE;
  errno_ = errno;
  return SSL_get_error(ssl_, ret);
}

boost::system::error_code TlsState::Fail(int sslError) {
  boost::system::error_code ec;
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify, or its FIN without one, ends what it sends, not what it may
      // still be sent.
      readEnd_ = asio::error::eof;
      return readEnd_;
    case SSL_ERROR_SYSCALL:
      if (unsigned long code = ERR_get_error(); code != 0) {
        ec = SslError(code);
      } else if (errno_ != 0) {
        ec = boost::system::error_code(errno_, boost::system::system_category());
      } else {
        ec = asio::error::eof;
      }
      break;
    case SSL_ERROR_SSL: {
      unsigned long code = ERR_get_error();
      // OpenSSL 3 reports a TCP close without close_notify this way. An HTTP server meets
      // it from every client that just goes away; its framing tells truncation apart.
      if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
          ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::error::eof;
      } else {
        ec = code != 0 ? SslError(code) : asio::ssl::error::unexpected_result;
      }
      break;
    }
    default:  // a callback's retry (certificate lookup, async engine) that nothing here sets up
      ec = asio::ssl::error::unexpected_result;
      break;
  }
  // OpenSSL takes no further I/O call on the object after these.
  failed_ = ec;
  return ec;
}

TlsStep TlsState::Handshake(boost::system::error_code& ec) {
  if (!Usable(ec)) return TlsStep::kDone;
  switch (int err = Call([&] { return SSL_do_handshake(ssl_); })) {
    case SSL_ERROR_NONE:
      return TlsStep::kDone;
    case SSL_ERROR_WANT_READ:
      return TlsStep::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::kWantWrite;
    default:
      ec = Fail(err);
      return TlsStep::kDone;
  }
}

TlsStep TlsState::Read(asio::mutable_buffer buffer, size_t& n, boost::system::error_code& ec) {
  n = 0;
  if (!Usable(ec)) return TlsStep::kDone;
  if (readEnd_) {
    ec = readEnd_;
    return TlsStep::kDone;
  }
  auto* data = static_cast<char*>(buffer.data());
  // One SSL_read gives at most one record; reading on until the socket is empty (as nginx
  // does) saves a trip through the loop for each further record that has arrived.
  while (n < buffer.size()) {
    size_t got = 0;
    int err = Call([&] { return SSL_read_ex(ssl_, data + n, buffer.size() - n, &got); });
    if (err == SSL_ERROR_NONE) {
      n += got;
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Waiting is safe: the call saw EAGAIN, so whatever comes next is a new edge.
      if (n > 0) return TlsStep::kDone;
      return err == SSL_ERROR_WANT_READ ? TlsStep::kWantRead : TlsStep::kWantWrite;
    }
    // The bytes read before the end or the failure are this read's; the next one reports
    // it (Fail kept it).
    boost::system::error_code end = Fail(err);
    if (n == 0) ec = end;
    return TlsStep::kDone;
  }
  return TlsStep::kDone;
}

TlsStep TlsState::Write(asio::const_buffer buffer, bool waited, size_t& done,
                        boost::system::error_code& ec) {
  if (!Usable(ec)) return TlsStep::kDone;
  const auto* data = static_cast<const char*>(buffer.data());
  while (done < buffer.size()) {
    size_t put = 0;
    int err = Call([&] { return SSL_write_ex(ssl_, data + done, buffer.size() - done, &put); });
    if (err == SSL_ERROR_NONE) {
      done += put;
      // After a wait the record that waited is out: hand back what went out rather than
      // start records that may wait again.
      if (waited || done >= kTlsMaxWriteBatch) return TlsStep::kDone;
      continue;
    }
    // A record holding the bytes from `done` on is half written; the retry after the wait
    // passes the same bytes, as OpenSSL requires.
    if (err == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
    if (err == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
    ec = Fail(err);
    return TlsStep::kDone;
  }
  return TlsStep::kDone;
}

TlsStep TlsState::Shutdown(boost::system::error_code& ec) {
  if (!Usable(ec)) return TlsStep::kDone;
  // SSL_shutdown returns 0 once close_notify went out and the peer's has not come: that is
  // all this operation waits for.
  int err = Call([&] {
    int ret = SSL_shutdown(ssl_);
    return ret == 0 ? 1 : ret;
  });
  switch (err) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:  // ours went out; the peer's is not awaited
      return TlsStep::kDone;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::kWantWrite;
    default:
      ec = Fail(err);
      return TlsStep::kDone;
  }
}

bool TlsState::ReadReady(boost::system::error_code& ec) {
  if (ssl_ == nullptr) {
    ec = failed_;
    return true;
  }
  // A read would return at once with the end or the failure it met before: ready, the read
  // tells what it is.
  if (failed_ || readEnd_ || SSL_has_pending(ssl_) == 1) return true;
  return SocketReadable(socket_, ec);
}

// Why look before waiting: asio's reactor is edge-triggered and its waits are not
// speculative. Bytes that arrived before the wait was queued, whose edge the reactor already
// took, make no new edge. Boost 1.81's epoll reactor happens to re-arm the descriptor
// (EPOLL_CTL_MOD, which reports a ready descriptor again) when a wait starts and no other
// wait of the kind is queued; this check does not depend on that. No edge is lost between
// the check and the wait it is followed by: the loop is run by one thread, which queues the
// wait before it returns to epoll_wait, so whatever arrives after the check is reported to
// the queued wait.
bool SocketReadable(asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
  if (!socket.is_open()) {
    ec = asio::error::bad_descriptor;
    return true;
  }
  pollfd p{socket.native_handle(), POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready < 0) {
    if (errno == EINTR) return false;  // the wait finds out
    ec = boost::system::error_code(errno, boost::system::system_category());
    return true;
  }
  // POLLHUP and POLLERR count too: a read would find the end or the error.
  return ready > 0;
}

bool SocketHasBytes(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return false;
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

size_t TlsStream::read_some_now(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  ec = {};
  state_->BeginRead();
  size_t n = 0;
  TlsStep step = state_->Read(buffer, n, ec);
  state_->EndRead();
  if (step == TlsStep::kWantRead) ec = asio::error::would_block;
  if (step == TlsStep::kWantWrite) ec = asio::error::in_progress;
  return n;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, ssl_ctx_st* ctx)
    : state_(std::make_shared<TlsState>(std::move(socket), ctx)) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    if (state_) {
      boost::system::error_code ignored;
      state_->socket().close(ignored);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

TlsStream::~TlsStream() {
  if (!state_) return;
  // Pending operations hold the state; closing lets them end (operation_aborted) instead of
  // keeping the socket open for as long as nothing arrives.
  boost::system::error_code ignored;
  state_->socket().close(ignored);
}

}  // namespace velto::httpserver::internal
