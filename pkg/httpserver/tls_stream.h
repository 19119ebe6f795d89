// TlsStream: the server side of a TLS connection whose SSL object reads and writes the
// socket itself, so that a connection waiting for its next request holds no TLS buffers.
//
//   TlsStream stream(std::move(socket), sslCtx);  // an accepted socket, on its loop
//   stream.async_handshake([&](error_code ec) {
//     if (ec) return;  // the client left, or spoke no TLS
//     stream.async_read_some(asio::buffer(in), [&](error_code ec, size_t n) { ... });
//     asio::async_write(stream, asio::buffer(out), [&](error_code ec, size_t n) { ... });
//   });
//   // Between requests: no buffer is held until the next one's first bytes come.
//   stream.async_wait_readable([&](error_code ec) { ... });
//
// It stands in for asio::ssl::stream<asio::ip::tcp::socket> wherever that one is used as an
// asynchronous stream (the connection templates, asio::async_write, asio::async_read). That
// one keeps input and output buffers of its own and a BIO pair with two more for the whole
// life of the connection. Here the SSL object is set on the socket's descriptor, which is
// non-blocking, with SSL_MODE_RELEASE_BUFFERS: OpenSSL frees its record buffers whenever no
// record is half read or half written, and the loop only waits for the socket to become
// readable or writable. Between requests a connection holds the SSL object with its session
// and keys and nothing more. Measured after the handshake (bench/http/tls_idle_memory): about
// 15 KiB a connection, half of it OpenSSL's SSL structure itself, against about 96 KiB with
// asio's stream. `async_wait_readable` lets the connection wait for its next request without
// a buffer of its own either.
//
// Operations. At most one read-side operation (async_read_some, async_wait_readable) and
// one write-side operation (async_write_some, async_shutdown) may be pending at once;
// async_handshake counts as both. A read and a write may be pending together: the HTTP/1.1
// connection reads the next request while it writes an answer, HTTP/2 always does both. A
// second operation of a side that is busy is a programming fault (Panic). No handler is ever
// called from inside the call that started its operation: a result known at once is posted
// to the socket's loop.
//
// Lifetime. Every pending operation holds the stream's state (the socket and the SSL
// object) through a shared pointer, so the state outlives whatever waits on it. Closing the
// socket (`next_layer().close()`) or destroying the stream (which closes the socket) makes
// pending operations complete with an error, asio::error::operation_aborted for those waiting
// on the socket, and the state is freed with the last of them. What the handlers capture is
// the caller's to keep alive, as with any asio stream. The stream may be moved while no
// operation is pending (a connection takes it over after the handshake); a moved-from stream
// may only be destroyed or assigned to.
//
// Errors. A close_notify from the peer, and a peer that closed its TCP connection without
// one, end reads with asio::error::eof. OpenSSL's failures come in asio's SSL category
// (asio::error::get_ssl_category()) carrying ERR_get_error(); failed system calls in the
// system category with their errno. After either end only reads end: a peer that half-closed
// may still take an answer, and a TCP close without close_notify makes no alert (the
// application's framing tells a cut message from a whole one). After anything else every
// operation fails with the same error. A stream whose SSL
// object could not be made fails every operation with the reason.
//
// Thread-safety: confined to the socket's loop. The stream, its operations and their
// handlers run on the one thread that runs the socket's io_context; a handler bound to
// another executor is not supported.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace velto::httpserver::internal {

namespace asio = boost::asio;

// Bytes one async_write_some writes at most before its handler runs, so that a large answer
// on a fast client does not keep the loop from its other connections for long.
inline constexpr size_t kTlsMaxWriteBatch = 256 * 1024;

// What a step of an operation needs before it can go on.
enum class TlsStep { kDone, kWantRead, kWantWrite };

// The state every operation of a TlsStream holds: the socket and the SSL object on its
// descriptor. Each step makes the SSL calls it can without blocking and says what it waits
// for. Confined to the socket's loop. Internal to TlsStream.
class TlsState {
 public:
  TlsState(asio::ip::tcp::socket socket, ssl_ctx_st* ctx);
  ~TlsState();
  TlsState(const TlsState&) = delete;
  TlsState& operator=(const TlsState&) = delete;

  TlsStep Handshake(boost::system::error_code& ec);
  // Reads into `buffer` until it is full or the socket has no more; `n`: bytes read.
  TlsStep Read(asio::mutable_buffer buffer, size_t& n, boost::system::error_code& ec);
  // Writes `buffer` from `done` on (bytes already written by this operation). `waited`: the
  // operation waited before this step.
  TlsStep Write(asio::const_buffer buffer, bool waited, size_t& done,
                boost::system::error_code& ec);
  TlsStep Shutdown(boost::system::error_code& ec);
  // Whether a read would find something (bytes, the end, an error) without waiting for the
  // socket; `ec` is set when there is nothing to wait on (no SSL object, a closed socket).
  bool ReadReady(boost::system::error_code& ec);

  // One operation of each side at a time (see TlsStream); Begin* panics when it is busy.
  void BeginRead();
  void BeginWrite();
  void EndRead() { reading_ = false; }
  void EndWrite() { writing_ = false; }

  asio::ip::tcp::socket& socket() { return socket_; }
  ssl_st* ssl() { return ssl_; }

 private:
  // Whether SSL calls may be made; else `ec` says why not.
  bool Usable(boost::system::error_code& ec) const;
  // Runs one SSL call on a clean error queue; returns SSL_ERROR_NONE when it succeeded
  // (returned > 0), else what SSL_get_error says, with errno kept for Fail.
  template <class F>
  int Call(F&& call);
  // The error of a failed call that is neither WANT_READ nor WANT_WRITE; a failure after
  // which OpenSSL takes no further call is remembered in failed_.
  boost::system::error_code Fail(int sslError);

  asio::ip::tcp::socket socket_;
  ssl_st* ssl_ = nullptr;
  boost::system::error_code failed_;   // every operation fails with it
  boost::system::error_code readEnd_;  // reads end with it (the peer's close_notify)
  int errno_ = 0;                      // of the last failed call
  bool reading_ = false;
  bool writing_ = false;
};

// Whether a read on `socket` would find bytes, the end or an error without waiting; `ec`
// is set when checking failed (the descriptor is closed or invalid).
bool SocketReadable(asio::ip::tcp::socket& socket, boost::system::error_code& ec);
// Whether bytes wait unread on `socket` (not the end of the stream, nor an error).
bool SocketHasBytes(asio::ip::tcp::socket& socket);

// How the operations below go on: a step that waits queues a wait for the socket and runs
// again when it ends; a result known while still inside the initiating call is posted.
class TlsOpBase {
 protected:
  enum class Phase { kInitiating, kWaiting, kPosted };

  explicit TlsOpBase(std::shared_ptr<TlsState> state) : state_(std::move(state)) {}

  // After a step that did not finish: waits for what it asks. Leaves `this` moved from.
  template <class Self>
  void Wait(Self& self, TlsStep step) {
    phase_ = Phase::kWaiting;
    state_->socket().async_wait(
        step == TlsStep::kWantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        std::move(self));
  }
  // After a step that finished: whether the result must first go through the loop (it is
  // posted then, and `this` is moved from).
  template <class Self>
  bool Posted(Self& self) {
    if (phase_ != Phase::kInitiating) return false;
    phase_ = Phase::kPosted;
    asio::post(state_->socket().get_executor(), std::move(self));
    return true;
  }

  // Runs `step` (which returns a TlsStep) once more, or takes the error its wait ended
  // with. Whether the result may be delivered now: when it returns false, the operation
  // waits or was posted and `this` is moved from.
  template <class Self, class Step>
  bool Drive(Self& self, boost::system::error_code waited, Step step) {
    if (phase_ == Phase::kPosted) return true;
    if (waited) {
      ec_ = waited;
    } else if (TlsStep next = step(); next != TlsStep::kDone) {
      Wait(self, next);
      return false;
    }
    return !Posted(self);
  }

  std::shared_ptr<TlsState> state_;
  Phase phase_ = Phase::kInitiating;
  boost::system::error_code ec_;
};

class TlsHandshakeOp : TlsOpBase {
 public:
  explicit TlsHandshakeOp(std::shared_ptr<TlsState> state) : TlsOpBase(std::move(state)) {}
  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}) {
    if (!Drive(self, waited, [&] { return state_->Handshake(ec_); })) return;
    state_->EndRead();
    state_->EndWrite();
    self.complete(ec_);
  }
};

class TlsReadOp : TlsOpBase {
 public:
  TlsReadOp(std::shared_ptr<TlsState> state, asio::mutable_buffer buffer)
      : TlsOpBase(std::move(state)), buffer_(buffer) {}
  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}) {
    if (!Drive(self, waited, [&] { return state_->Read(buffer_, n_, ec_); })) return;
    state_->EndRead();
    self.complete(ec_, n_);
  }

 private:
  asio::mutable_buffer buffer_;
  size_t n_ = 0;
};

class TlsWriteOp : TlsOpBase {
 public:
  TlsWriteOp(std::shared_ptr<TlsState> state, asio::const_buffer buffer)
      : TlsOpBase(std::move(state)), buffer_(buffer) {}
  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}) {
    const bool afterWait = phase_ == Phase::kWaiting;
    if (!Drive(self, waited, [&] { return state_->Write(buffer_, afterWait, n_, ec_); })) return;
    state_->EndWrite();
    self.complete(ec_, n_);
  }

 private:
  asio::const_buffer buffer_;
  size_t n_ = 0;
};

class TlsShutdownOp : TlsOpBase {
 public:
  explicit TlsShutdownOp(std::shared_ptr<TlsState> state) : TlsOpBase(std::move(state)) {}
  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}) {
    if (!Drive(self, waited, [&] { return state_->Shutdown(ec_); })) return;
    state_->EndWrite();
    self.complete(ec_);
  }
};

class TlsWaitReadableOp : TlsOpBase {
 public:
  TlsWaitReadableOp(std::shared_ptr<TlsState> state, bool afterWouldBlock)
      : TlsOpBase(std::move(state)), afterWouldBlock_(afterWouldBlock) {}
  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}) {
    if (phase_ == Phase::kInitiating) {
      if (afterWouldBlock_ || !state_->ReadReady(ec_)) return Wait(self, TlsStep::kWantRead);
      if (Posted(self)) return;
    }
    if (phase_ == Phase::kWaiting) ec_ = waited;
    state_->EndRead();
    self.complete(ec_);
  }

 private:
  bool afterWouldBlock_;
};

// AsyncWaitReadable for a plain socket. The socket is touched only while initiating.
class SocketWaitReadableOp {
 public:
  explicit SocketWaitReadableOp(asio::ip::tcp::socket& socket) : socket_(&socket) {}
  template <class Self>
  void operator()(Self& self, boost::system::error_code waited = {}) {
    if (asio::ip::tcp::socket* socket = std::exchange(socket_, nullptr)) {
      if (!SocketReadable(*socket, ec_)) {
        return socket->async_wait(asio::socket_base::wait_read, std::move(self));
      }
      posted_ = true;
      return asio::post(socket->get_executor(), std::move(self));
    }
    self.complete(posted_ ? ec_ : waited);
  }

 private:
  asio::ip::tcp::socket* socket_;
  boost::system::error_code ec_;
  bool posted_ = false;
};

// The first buffer of `buffers` that is not empty, else an empty one.
template <class Buffer, class BufferSequence>
Buffer FirstNonEmpty(const BufferSequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  // A server-side stream on an accepted `socket` with a new SSL object from `ctx` (which
  // the SSL object keeps a reference to). Sets the socket non-blocking. When the SSL object
  // cannot be made, the stream is still built and every operation fails with the reason.
  TlsStream(asio::ip::tcp::socket socket, ssl_ctx_st* ctx);
  TlsStream(TlsStream&&) noexcept = default;
  // Closes this stream's socket first (see ~TlsStream).
  TlsStream& operator=(TlsStream&& other) noexcept;
  // Closes the socket: pending operations complete with an error.
  ~TlsStream();

  executor_type get_executor() { return state_->socket().get_executor(); }
  asio::ip::tcp::socket& next_layer() { return state_->socket(); }
  lowest_layer_type& lowest_layer() { return state_->socket().lowest_layer(); }
  ssl_st* native_handle() { return state_->ssl(); }

  // The server's side of the handshake. Handler: void(boost::system::error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    state_->BeginRead();
    state_->BeginWrite();
    return asio::async_compose<Token, void(boost::system::error_code)>(
        TlsHandshakeOp(state_), token, state_->socket().get_executor());
  }

  // Reads into the first non-empty buffer of `buffers` as much as has arrived, waiting for
  // at least one byte. Handler: void(boost::system::error_code, size_t).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    state_->BeginRead();
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        TlsReadOp(state_, FirstNonEmpty<asio::mutable_buffer>(buffers)), token,
        state_->socket().get_executor());
  }

  // Writes from the first non-empty buffer of `buffers`: at least one byte, at most
  // kTlsMaxWriteBatch. The bytes it reports written are all it took: none of the rest is
  // held in a record still on its way. Handler: void(boost::system::error_code, size_t).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    state_->BeginWrite();
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        TlsWriteOp(state_, FirstNonEmpty<asio::const_buffer>(buffers)), token,
        state_->socket().get_executor());
  }

  // Sends close_notify, without waiting for the peer's. Handler:
  // void(boost::system::error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    state_->BeginWrite();
    return asio::async_compose<Token, void(boost::system::error_code)>(
        TlsShutdownOp(state_), token, state_->socket().get_executor());
  }

  // Completes when a read would find something (bytes, the end of the stream, an error),
  // without taking a buffer: at once when the SSL object holds bytes already or the stream
  // ended, else when the socket becomes readable. Bytes held may be part of a record whose
  // rest is still on its way; a read then waits for it. The handler's error says only that
  // there was nothing to wait on (no SSL object, a closed socket) or that the wait was cut
  // short; what there is to read, the read tells. Handler: void(boost::system::error_code).
  //
  // `afterWouldBlock`: the caller's last read_some_now ended with would_block, so whatever the
  // SSL object holds needs more bytes from the socket: the wait is for the socket alone, and
  // costs no look at it first.
  template <class Token>
  auto async_wait_readable(Token&& token, bool afterWouldBlock = false) {
    state_->BeginRead();
    return asio::async_compose<Token, void(boost::system::error_code)>(
        TlsWaitReadableOp(state_, afterWouldBlock), token, state_->socket().get_executor());
  }

  // Reads into `buffer` what can be read without waiting, on the caller's thread, while no
  // read-side operation is pending. asio::error::would_block: nothing yet, the socket was
  // drained (wait with async_wait_readable(h, true)); asio::error::in_progress: the SSL object
  // must write before it can read on (a post-handshake message), which async_read_some does.
  // Other errors as async_read_some reports them.
  size_t read_some_now(asio::mutable_buffer buffer, boost::system::error_code& ec);

 private:
  std::shared_ptr<TlsState> state_;
};

// TlsStream::async_wait_readable for a plain socket: completes when a read would find bytes,
// the end of the stream or an error, including bytes that arrived before the call. Handler:
// void(boost::system::error_code). Confined to the socket's loop.
template <class Token>
auto AsyncWaitReadable(asio::ip::tcp::socket& socket, Token&& token) {
  return asio::async_compose<Token, void(boost::system::error_code)>(SocketWaitReadableOp(socket),
                                                                     token, socket.get_executor());
}

// Completes when a read of the stream would find bytes, holding no buffer meanwhile: how a
// connection of either kind waits for its next request.
template <class Handler>
void AwaitReadable(asio::ip::tcp::socket& s, Handler&& h) {
  AsyncWaitReadable(s, std::forward<Handler>(h));
}
template <class Handler>
void AwaitReadable(TlsStream& s, Handler&& h) {
  s.async_wait_readable(std::forward<Handler>(h));
}

// Reads what has arrived without waiting (see TlsStream::read_some_now); a plain socket must
// be in non-blocking mode. Then, after would_block, waits for the socket to become readable:
// the read saw it drained, so whatever arrives after is a new edge, and the wait needs no look.
inline size_t ReadNow(asio::ip::tcp::socket& s, asio::mutable_buffer b,
                      boost::system::error_code& ec) {
  return s.read_some(b, ec);
}
inline size_t ReadNow(TlsStream& s, asio::mutable_buffer b, boost::system::error_code& ec) {
  return s.read_some_now(b, ec);
}
template <class Handler>
void AwaitReadableAfterWouldBlock(asio::ip::tcp::socket& s, Handler&& h) {
  s.async_wait(asio::socket_base::wait_read, std::forward<Handler>(h));
}
template <class Handler>
void AwaitReadableAfterWouldBlock(TlsStream& s, Handler&& h) {
  s.async_wait_readable(std::forward<Handler>(h), true);
}

}  // namespace velto::httpserver::internal
