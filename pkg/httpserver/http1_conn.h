// The HTTP/1.1 side of a connection: reads requests with Beast's parser, hands each to the
// worker pool, writes the answers in order. Internal; confined to the connection's loop.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "pkg/httpserver/core.h"
#include "pkg/httpserver/deadline.h"

namespace velto::httpserver::internal {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// How many bytes the watch read takes while a handler runs.
inline constexpr size_t kWatchReadSize = 4096;
// After an answer that ends the connection, unread request bytes are drained for at most
// this long (and this many bytes), so the client reads the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{2};
inline constexpr size_t kLingerMaxBytes = 256 * 1024;
// Preface of HTTP/2 with prior knowledge.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline asio::ip::tcp::socket& LowestSocket(asio::ip::tcp::socket& s) { return s; }
inline asio::ip::tcp::socket& LowestSocket(asio::ssl::stream<asio::ip::tcp::socket>& s) {
  return s.next_layer();
}
inline constexpr bool IsTls(const asio::ip::tcp::socket*) { return false; }
inline constexpr bool IsTls(const asio::ssl::stream<asio::ip::tcp::socket>*) { return true; }

template <class Stream>
void StartHttp2(const std::shared_ptr<ServerCore>& core, Stream stream, std::string remote,
                std::string initial);

template <class Stream>
class Http1Conn final : public Conn, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  Http1Conn(std::shared_ptr<ServerCore> core, Stream stream, std::string remote)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        deadline_(LowestSocket(stream_).get_executor()) {}

  ~Http1Conn() override { core_->Unregister(this); }

  void Start() {
    core_->Register(this, this->shared_from_this());
    if (core_->closing()) return Close();
    SetDeadline(Clock::now() + core_->config().ReadTimeout);
    if (!IsTls(&stream_) && core_->config().EnableH2C) return Sniff();
    ReadRequest();
  }

  void BeginShutdown() override {
    asio::post(LowestSocket(stream_).get_executor(), [self = this->shared_from_this()] {
      self->shutdown_ = true;
      self->closeAfter_ = true;
      if (self->Idle()) self->Close();
    });
  }
  void ForceClose() override {
    asio::post(LowestSocket(stream_).get_executor(),
               [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  // Waiting for a request of which no byte has arrived yet.
  bool Idle() const {
    if (state_ == State::kIdle) return true;
    return state_ == State::kReading && buf_.size() == 0 && (!parser_ || !parser_->got_some());
  }

  void SetDeadline(Clock::time_point at) {
    deadline_.Set(at, this->shared_from_this(), &Http1Conn::OnDeadline);
  }
  void OnDeadline() { Close(); }

  // Cleartext with h2c allowed: look at the first bytes for the HTTP/2 preface.
  void Sniff() {
    stream_.async_read_some(buf_.prepare(kWatchReadSize),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->OnSniff();
                            });
  }
  void OnSniff() {
    std::string_view got(static_cast<const char*>(buf_.data().data()), buf_.size());
    size_t cmp = std::min(got.size(), kH2Preface.size());
    if (got.substr(0, cmp) != kH2Preface.substr(0, cmp)) return ReadRequest();
    if (got.size() < kH2Preface.size()) return Sniff();
    state_ = State::kClosed;  // the HTTP/2 side owns the socket from here on
    deadline_.Cancel();
    StartHttp2(core_, std::move(stream_), remote_, std::string(got));
  }

  // Keep-alive: wait for the first bytes of the next request under the idle limit.
  void DoRead() {
    if (state_ == State::kClosed) return;
    if (buf_.size() > 0) return ReadRequest();
    state_ = State::kIdle;
    if (shutdown_) return Close();
    SetDeadline(Clock::now() + core_->idleTimeout());
    if (watching_) {
      resumeAfterWatch_ = true;  // the watch read doubles as the idle read
      return;
    }
    stream_.async_read_some(buf_.prepare(kWatchReadSize),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->ReadRequest();
                            });
  }

  void ReadRequest() {
    if (state_ == State::kClosed) return;
    state_ = State::kReading;
    SetDeadline(Clock::now() + core_->config().ReadTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(core_->config().MaxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    int64_t limit = core_->config().MaxBodyBytes;
    if (limit > 0) {
      parser_->body_limit(static_cast<uint64_t>(limit));
    } else {
      parser_->body_limit(boost::none);
    }
    // A request mostly arrives whole with the read that woke us: parse it here instead of
    // through an asynchronous operation that would find nothing to wait for.
    if (buf_.size() > 0) {
      beast::error_code ec = ParseBufferedHeader();
      if (ec != http::error::need_more) return OnHeader(ec);
    }
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Feeds the buffered bytes to the parser until the header is complete: no error then,
  // need_more when the bytes run out first, else the parser's error (as a read would give).
  beast::error_code ParseBufferedHeader() {
    beast::error_code ec;
    while (!parser_->is_header_done()) {
      if (buf_.size() == 0) return http::error::need_more;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec) return ec;
      if (used == 0) return http::error::need_more;
    }
    return ec;
  }

  void OnHeader(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    bool tooLarge = false;
    if (ec == http::error::body_limit) {
      tooLarge = true;  // announced Content-Length over the limit: the body is not read
    } else if (ec == http::error::header_limit) {
      return WriteError(431, "431 Request Header Fields Too Large");
    } else if (ec &&
               (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                &ec.category() != &http::make_error_code(http::error::bad_method).category())) {
      return Close();  // the client went away or timed out: nothing to answer
    } else if (ec) {
      return WriteError(400, "400 Bad Request");
    }
    headersAt_ = Clock::now();
    auto& msg = parser_->get();
    ex_ = std::make_shared<Exchange>();
    Request& r = ex_->req;
    r.Method = std::string(msg.method_string());
    r.Target = std::string(msg.target());
    r.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.RemoteAddr = remote_;
    r.TLS = IsTls(&stream_);
    size_t hosts = 0;
    for (const auto& f : msg) {
      std::string name(f.name_string());
      if (EqualFold(name, "Host")) {
        ++hosts;
        r.Host = std::string(f.value());
      }
      r.Header.AddCanonical(CanonicalHeaderKey(name), std::string(f.value()));
    }
    if ((msg.version() >= 11 && hosts == 0) || hosts > 1) {
      return WriteError(400, "400 Bad Request: missing required Host header");
    }
    if (!ParseTarget(r.Target, r)) return WriteError(400, "400 Bad Request");
    if (msg.version() < 10 || msg.version() > 11) {
      return WriteError(505, "505 HTTP Version Not Supported");
    }
    // A Content-Length over the body limit stops the parser before it counts the header as
    // done, and then it must not be asked for the length (beast asserts on that).
    if (parser_->is_header_done()) {
      if (auto cl = parser_->content_length()) r.ContentLength = static_cast<int64_t>(*cl);
    }
    keepAlive_ = msg.keep_alive();
    if (tooLarge) return Dispatch(true);
    if (parser_->is_done()) return Dispatch(false);
    std::string_view expect = r.Header.Get("Expect");
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue")) return WriteError(417, "417 Expectation Failed");
      if (msg.version() >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(stream_, asio::buffer(kContinue),
                                 [self = this->shared_from_this()](beast::error_code e, size_t) {
                                   if (e) return self->Close();
                                   self->ReadBody();
                                 });
      }
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (self->state_ == State::kClosed) return;
                       if (ec == http::error::body_limit) return self->Dispatch(true);
                       if (ec) return self->Close();  // broken or timed-out upload
                       self->Dispatch(false);
                     });
  }

  void Dispatch(bool tooLarge) {
    auto& msg = parser_->get();
    Request& r = ex_->req;
    r.Body() = Body(std::move(msg.body()), tooLarge ? ErrBodyTooLarge() : Error());
    parser_.reset();
    head_ = r.Method == "HEAD";
    closeAfter_ = closeAfter_ || !keepAlive_ || tooLarge || shutdown_;
    writeDeadline_ = headersAt_ + core_->config().WriteTimeout;
    deadline_.Clear();  // no read deadline while the handler runs
    state_ = State::kHandling;
    auto [ctx, cancel] = WithCancel(Context::Background());
    r.SetContext(std::move(ctx));
    ex_->cancel = cancel;
    auto self = this->shared_from_this();
    auto ex = ex_;
    if (core_->Dispatch(ex, [self, ex] {
          asio::post(LowestSocket(self->stream_).get_executor(),
                     [self, ex] { self->OnHandled(ex); });
        })) {
      return OnHandled(ex);  // answered on this loop: the client had no time to go away
    }
    // The worker's answer comes back through the loop, after this returns.
    if (buf_.size() == 0 && !tooLarge) Watch();
  }

  // While the handler runs, a read tells us when the client goes away. Bytes it brings
  // (a pipelined request) stay in the buffer for the next parse.
  void Watch() {
    watching_ = true;
    stream_.async_read_some(buf_.prepare(kWatchReadSize),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->OnWatch(ec, n);
                            });
  }
  void OnWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (ec) {
      peerGone_ = true;
      if (ex_) ex_->cancel.Cancel(errors::New("client disconnected"));
    } else {
      buf_.commit(n);
    }
    if (state_ == State::kClosed) return;
    if (state_ == State::kClosing) {
      if (ec) return Close();
      buf_.consume(buf_.size());
      if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) Drain();
      return;
    }
    if (resumeAfterWatch_) {
      resumeAfterWatch_ = false;
      if (peerGone_) return Close();
      ReadRequest();
    }
  }

  void OnHandled(const std::shared_ptr<Exchange>& ex) {
    if (state_ == State::kClosed) return;
    if (ex->panicked || Clock::now() >= writeDeadline_) return Close();
    state_ = State::kWriting;
    Serialize(*ex);
    SetDeadline(writeDeadline_);
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    ex_.reset();
    out_.clear();
    if (out_.capacity() > kWatchReadSize * 16) out_.shrink_to_fit();
    if (ec) return Close();
    if (closeAfter_ || peerGone_) return Linger();
    DoRead();
  }

  void Serialize(Exchange& ex) {
    int status = ex.resp.status();
    const std::string& body = ex.resp.body();
    out_.reserve(256 + body.size());
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status);
    out_ += ' ';
    out_ += ReasonPhrase(status);
    out_ += "\r\n";
    bool hasDate = false;
    for (const auto& [k, v] : ex.resp.header().fields()) {
      if (IsConnectionSpecific(k) || k.empty()) continue;
      if (k == "Date") hasDate = true;
      out_ += k;
      out_ += ": ";
      if (v.find_first_of("\r\n", 0) == std::string::npos && v.find('\0') == std::string::npos) {
        out_ += v;
      } else {
        out_ += SanitizeHeaderValue(v);
      }
      out_ += "\r\n";
    }
    if (!hasDate) {
      out_ += "Date: ";
      out_ += HttpDate();
      out_ += "\r\n";
    }
    bool bodyAllowed = BodyAllowed(status);
    if (bodyAllowed) {
      out_ += "Content-Length: ";
      out_ += std::to_string(body.size());
      out_ += "\r\n";
    }
    if (closeAfter_) {
      out_ += "Connection: close\r\n";
    } else if (ex.req.Proto == "HTTP/1.0") {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    if (bodyAllowed && !head_) out_ += body;
  }

  // Answers a request the server cannot take and ends the connection.
  void WriteError(int status, std::string_view text) {
    state_ = State::kWriting;
    closeAfter_ = true;
    out_ = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(text);
    SetDeadline(Clock::now() + core_->config().WriteTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Linger();
                      });
  }

  // Ends the connection after an answer: half-close, then drain what the client still
  // sends for a short while so that it reads the answer rather than a reset.
  void Linger() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosing;
    SetDeadline(Clock::now() + kLingerTimeout);
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      beast::error_code ignored;
      stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      if (watching_) return;  // the watch read ends with the client's close
      Drain();
    } else {
      if (watching_) return Close();  // a TLS close may not overlap the pending read
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->Close(); });
    }
  }
  void Drain() {
    stream_.async_read_some(buf_.prepare(kWatchReadSize),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              self->buf_.consume(self->buf_.size());
                              if (ec || self->drained_ > kLingerMaxBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    if (ex_) ex_->cancel.Cancel(errors::New("connection closed"));
    deadline_.Cancel();
    beast::error_code ignored;
    auto& sock = LowestSocket(stream_);
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  std::shared_ptr<ServerCore> core_;
  Stream stream_;
  std::string remote_;
  Deadline deadline_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Exchange> ex_;
  std::string out_;
  State state_ = State::kReading;
  Clock::time_point headersAt_{};
  Clock::time_point writeDeadline_{};
  size_t drained_ = 0;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool shutdown_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool resumeAfterWatch_ = false;
  bool peerGone_ = false;
};

}  // namespace velto::httpserver::internal
