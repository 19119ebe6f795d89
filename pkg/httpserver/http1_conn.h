// The HTTP/1.1 side of a connection: reads requests with Beast's parser, hands each to the
// worker pool, writes the answers in order. Internal; confined to the connection's loop.
#pragma once

#include <openssl/ssl.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <limits>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/httpserver/body_share.h"
#include "pkg/httpserver/core.h"
#include "pkg/httpserver/deadline.h"
#include "pkg/httpserver/http1_parse.h"
#include "pkg/httpserver/intake.h"
#include "pkg/httpserver/read_pool.h"
#include "pkg/httpserver/tls_stream.h"

namespace velto::httpserver::internal {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// How many bytes the watch read takes while a handler runs.
inline constexpr size_t kWatchReadSize = 4096;
// How many bytes a read of a request head or body asks for at once: one pooled block.
inline constexpr size_t kReadSize = kReadBlockBytes;
// After an answer that ends the connection, unread request bytes are drained for at most
// this long (and this many bytes), so the client reads the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{2};
inline constexpr size_t kLingerMaxBytes = 256 * 1024;
// Preface of HTTP/2 with prior knowledge.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline asio::ip::tcp::socket& LowestSocket(asio::ip::tcp::socket& s) { return s; }
inline asio::ip::tcp::socket& LowestSocket(TlsStream& s) { return s.next_layer(); }
inline constexpr bool IsTls(const asio::ip::tcp::socket*) { return false; }
inline constexpr bool IsTls(const TlsStream*) { return true; }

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
        deadline_(LowestSocket(stream_).get_executor()),
        pace_(LowestSocket(stream_).get_executor()),
        account_(core_->budget(), core_->Coster()),
        intake_(account_, std::nullopt) {}

  ~Http1Conn() override { core_->Unregister(this); }

  void Start() {
    core_->Register(this, this->shared_from_this());
    account_.OnReset([weak = this->weak_from_this(),
                      ex = LowestSocket(stream_).get_executor()](uint64_t report) {
      asio::post(ex, [weak, report] {
        if (auto self = weak.lock()) self->Guarded([&] { self->OnOverload(report); });
      });
    });
    core_->admission().Waiting(*this);
    if (core_->closing()) return Close();
    if constexpr (!IsTls(static_cast<Stream*>(nullptr))) {
      beast::error_code ec;
      stream_.non_blocking(true, ec);  // for ReadNow; asynchronous operations do not mind
      if (ec) return Close();
    }
    readyAt_ = Clock::now();
    SetDeadline(readyAt_ + core_->admission().HeadTimeout(core_->config().ReadTimeout));
    if (!IsTls(&stream_) && core_->config().EnableH2C) return Sniff();
    ReadRequest();
  }

  void BeginShutdown() override {
    asio::post(LowestSocket(stream_).get_executor(), [self = this->shared_from_this()] {
      self->Guarded([&] {
        self->shutdown_ = true;
        self->closeAfter_ = true;
        if (self->Idle()) self->CloseIdle();
      });
    });
  }
  void ForceClose() override {
    asio::post(LowestSocket(stream_).get_executor(),
               [self = this->shared_from_this()] { self->Close(); });
  }
  void CloseIfWaiting() override {
    asio::post(LowestSocket(stream_).get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kClosed) return;
      // A request on its way on a pooled connection is read, not answered by a reset.
      if (self->Busy() || (self->Idle() && self->BytesWaiting())) {
        return self->core_->admission().Spared(self.get());
      }
      self->core_->admission().ClosedAtBound(self.get());
      self->Close();
    });
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  // Waiting for a request of which no byte has arrived yet.
  bool Idle() const {
    if (state_ == State::kIdle) return true;
    return state_ == State::kReading && buf_.size() == 0 && (!parser_ || !parser_->got_some());
  }
  // Bytes the connection has not read yet: on the socket, or held by the SSL object.
  bool BytesWaiting() {
    if constexpr (IsTls(static_cast<Stream*>(nullptr))) {
      if (SSL_has_pending(stream_.native_handle()) == 1) return true;
    }
    return SocketHasBytes(LowestSocket(stream_));
  }

  void SetDeadline(Clock::time_point at) {
    deadline_.Set(at, this->shared_from_this(), &Http1Conn::OnDeadline);
  }
  // A request whose head arrived is answered: it waited for the body budget in vain (503), or
  // its body did not come in time (408). Anything else just ends.
  void OnDeadline() {
    if (state_ == State::kReading && ex_ && !writingContinue_) {
      return intake_.waiting() ? Refuse(503) : Refuse(408);
    }
    if (Idle()) return CloseIdle();
    Close();
  }

  // Ends a connection that waits for a request. Over TLS its client is told (close_notify)
  // first, so that it can tell this end from a cut one.
  void CloseIdle() {
    if constexpr (IsTls(static_cast<Stream*>(nullptr))) {
      if (closeNotifying_) return;
      closeNotifying_ = true;
      state_ = State::kClosing;
      SetDeadline(Clock::now() + kLingerTimeout);
      return stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        self->Guarded([&] { self->Close(); });
      });
    }
    Close();
  }

  // The budget passed its high-water mark and this connection holds among the most for the
  // least progress: its request goes, answered 503 when it is still being read. (A handler's
  // body is not the connection's to free.)
  void OnOverload(uint64_t report) {
    if (report > 0) core_->Log(OverloadLine(*core_->budget(), report));
    if (state_ == State::kReading && !writingContinue_ && (ex_ || headHeld_ > 0)) {
      const std::string why = "no room in the body budget: reset holding " +
                              std::to_string(account_.holder()->held.load()) +
                              " bytes, behind pace";
      core_->Log(ex_ ? RefusalLine("http", 503, ex_->req, remote_, why)
                     : "http: answered 503 to a request head from " + remote_ + ": " + why);
      CountBodyRefusal(503);
      RefuseNoRoom();
    } else if (state_ == State::kWriting) {
      Close();  // an answer the client does not take
    }
    account_.Relieved();
  }

  // Cleartext with h2c allowed: look at the first bytes for the HTTP/2 preface.
  void Sniff() { ReadSome(&Http1Conn::OnSniff, kWatchReadSize); }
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
    AwaitThenRead(&Http1Conn::ReadRequest);
  }

  // The connection is ready for a request: its head must arrive whole within the head time,
  // the whole request within the read time-out.
  void ReadRequest() {
    if (state_ == State::kClosed) return;
    state_ = State::kReading;
    readyAt_ = Clock::now();
    SetDeadline(readyAt_ + core_->admission().HeadTimeout(core_->config().ReadTimeout));
    parser_.emplace();
    parser_->eager(false);  // the body is read here, not by the parser
    // The parser only sees what is not yet consumed; the head's size is counted here.
    parser_->header_limit(std::numeric_limits<uint32_t>::max());
    parser_->body_limit(boost::none);
    headerBytes_ = 0;
    body_.clear();
    intake_.Clear();
    bodyStarted_ = false;
    continue_ = false;
    ParseHead();
  }

  // Reads a request's first bytes if they are there (under load they usually are: no wait, no
  // extra system call); else gives the read buffer back to the loop's pool and waits for them
  // holding none: a connection that waits for a request costs little however long it waits.
  void AwaitThenRead(void (Http1Conn::*next)()) {
    beast::error_code ec;
    const size_t n = ReadNow(stream_, buf_.prepare(kReadSize), ec);
    if (!ec) {
      buf_.commit(n);
      return ((*this).*next)();
    }
    if (ec == asio::error::in_progress) return ReadSome(next);
    if (ec != asio::error::would_block) return Close();  // the client went away
    buf_.shrink_to_fit();
    reading_ = true;
    AwaitReadableAfterWouldBlock(stream_, [self = this->shared_from_this(),
                                           next](beast::error_code ec) {
      self->Guarded([&] {
        self->reading_ = false;
        if (self->state_ == State::kClosed) return;
        if (ec) return self->Close();
        if (self->state_ == State::kClosing) return self->Drain();
        if (self->state_ != State::kReading && self->state_ != State::kIdle) return;
        self->ReadSome(next);
      });
    });
  }

  // Reads up to `size` more bytes into the buffer, then continues with `next`.
  void ReadSome(void (Http1Conn::*next)(), size_t size = kReadSize) {
    reading_ = true;
    stream_.async_read_some(buf_.prepare(size), [self = this->shared_from_this(), next](
                                                    beast::error_code ec, size_t n) {
      self->Guarded([&] {
        self->reading_ = false;
        if (self->state_ == State::kClosed) return;
        if (ec) return self->Close();  // the client went away or timed out
        self->buf_.commit(n);
        if (self->state_ != State::kReading && self->state_ != State::kIdle) {
          // Answered at the read time-out while this read was under way: the rest is drained.
          self->buf_.consume(self->buf_.size());
          if (self->state_ == State::kClosing) self->Drain();
          return;
        }
        ((*self).*next)();
      });
    });
  }

  std::string_view Buffered() const {
    return {static_cast<const char*>(buf_.data().data()), buf_.size()};
  }

  // Feeds the buffered bytes to the parser until the request head is complete.
  void ParseHead() {
    // The head is charged as it arrives (the everyday one fits the connection's free bytes).
    const auto head = static_cast<int64_t>(
        std::min(headerBytes_ + buf_.size(), core_->config().MaxHeaderBytes + 1));
    if (head > headHeld_) {
      if (account_.TakeHeld(head - headHeld_) != Account::Take::kTaken) {
        core_->Log("http: answered 503 to a request head from " + remote_ + ": " +
                   NoRoomWhy(head - headHeld_));
        CountBodyRefusal(503);
        return RefuseNoRoom();
      }
      headHeld_ = head;
    }
    beast::error_code ec;
    while (!parser_->is_header_done()) {
      if (buf_.size() == 0) {
        ec = http::error::need_more;
        break;
      }
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      headerBytes_ += used;
      if (ec) break;
      if (used == 0) {
        ec = http::error::need_more;
        break;
      }
    }
    size_t limit = core_->config().MaxHeaderBytes;
    if (ec == http::error::header_limit || headerBytes_ > limit ||
        (ec == http::error::need_more && headerBytes_ + buf_.size() > limit)) {
      return WriteError(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::need_more) {
      if (headerBytes_ == 0 && buf_.size() == 0) return AwaitThenRead(&Http1Conn::ParseHead);
      return ReadSome(&Http1Conn::ParseHead);
    }
    // The parser takes 1.0 and 1.1 only; a well-formed other version is not malformed.
    if (ec == http::error::bad_version && headerBytes_ == 0 &&
        IsOtherHttpVersion(RequestLine(Buffered()))) {
      return WriteError(505, "505 HTTP Version Not Supported");
    }
    if (ec) return WriteError(400, "400 Bad Request");
    OnHeader();
  }

  void OnHeader() {
    headersAt_ = Clock::now();
    SetDeadline(readyAt_ + core_->config().ReadTimeout);  // the head came in time: the body's
    RequestHeadParser& head = *parser_;
    ex_ = std::make_shared<Exchange>();
    Request& r = ex_->req;
    r.Method = head.method;
    r.Target = head.target;
    r.Proto = head.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.RemoteAddr = remote_;
    r.TLS = IsTls(&stream_);
    framing_ = RequestFraming(head);  // before the fields move on
    size_t hosts = 0;
    for (auto& [name, value] : head.fields) {
      if (EqualFold(name, "Host")) {
        ++hosts;
        r.Host = value;
      }
      r.Header.AddCanonical(CanonicalHeaderKey(name), std::move(value));
    }
    if ((head.version >= 11 && hosts == 0) || hosts > 1) {
      return WriteError(400, "400 Bad Request: missing required Host header");
    }
    if (!ValidHost(r.Host)) return WriteError(400, "400 Bad Request: malformed Host header");
    if (!ParseTarget(r.Target, r)) return WriteError(400, "400 Bad Request");
    if (head.version < 10 || head.version > 11) {
      return WriteError(505, "505 HTTP Version Not Supported");
    }
    // An expectation the server cannot meet fails the request, whether a body follows or not.
    std::string_view expect = r.Header.Get("Expect");
    if (!expect.empty() && !EqualFold(expect, "100-continue")) {
      return WriteError(417, "417 Expectation Failed");
    }
    // Any doubt about where this request's body ends is a doubt about where the next
    // request starts: such a request is refused and the connection closed.
    switch (framing_.kind) {
      case Framing::Kind::kBad:
        return WriteError(400, "400 Bad Request");
      case Framing::Kind::kNotImplemented:
        return WriteError(501, "501 Not Implemented: unsupported transfer encoding");
      case Framing::Kind::kLength:
        r.ContentLength = static_cast<int64_t>(framing_.length);
        break;
      case Framing::Kind::kNone:
        r.ContentLength = 0;
        break;
      case Framing::Kind::kChunked:
        chunked_.emplace();
        break;
    }
    keepAlive_ = head.keep_alive();
    int64_t limit = core_->config().MaxBodyBytes;
    if (framing_.kind == Framing::Kind::kLength && limit > 0 &&
        framing_.length > static_cast<uint64_t>(limit)) {
      return Dispatch(true);  // announced over the limit: the body is not read
    }
    if (framing_.kind == Framing::Kind::kNone) return Dispatch(false);
    continue_ = !expect.empty() && head.version >= 11;
    intake_ = BodyIntake(account_, Announced());
    StartBody();
  }

  // The body is read as it comes, and each byte is paid for before it moves from the
  // connection's read buffer into the body (Cover): nothing is charged for a body that does
  // not arrive. A client that asked for "100 Continue" gets it at once; while the budget has
  // no room for its body, the server stops reading it and TCP holds the sender back.
  void StartBody() {
    bodyStarted_ = true;
    if (continue_ && buf_.size() == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      writingContinue_ = true;
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = this->shared_from_this()](beast::error_code e, size_t) {
                                 self->Guarded([&] {
                                   self->writingContinue_ = false;
                                   if (self->state_ == State::kClosed) return;
                                   if (e) return self->Close();
                                   if (self->state_ != State::kReading) return;
                                   self->ReadBody();
                                 });
                               });
    }
    ReadBody();
  }

  std::optional<uint64_t> Announced() const {
    return framing_.kind == Framing::Kind::kLength ? std::optional<uint64_t>(framing_.length)
                                                   : std::nullopt;
  }

  // Makes the body's share cover `bytes` body bytes. False: not now; the request waits for
  // room (and reads on when it comes, from `resume`) or was answered 503.
  bool Cover(uint64_t bytes, void (Http1Conn::*resume)()) {
    auto self = this->shared_from_this();
    auto post = [self](std::function<void()> f) {
      asio::post(LowestSocket(self->stream_).get_executor(),
                 [self, f = std::move(f)] { self->Guarded(f); });
    };
    auto resumed = [self, resume] {
      if (self->state_ == State::kClosed) return;
      self->OnCovered();
      ((*self).*resume)();
    };
    switch (intake_.Cover(bytes, /*canWait=*/true, post, resumed)) {
      case BodyIntake::Verdict::kCovered:
        OnCovered();
        return true;
      case BodyIntake::Verdict::kWait:
        ArmPace();  // a wait that holds part of a body is looked at (BodyIntake::Pace)
        return false;
      case BodyIntake::Verdict::kNoRoom:
      case BodyIntake::Verdict::kOverCap:
        break;
    }
    Refuse(503, intake_.cost());
    return false;
  }
  // Room came: the body's memory may be set aside now, and the body must keep pace.
  void OnCovered() {
    intake_.SetAside(body_);
    if (!intake_.share().lapsed()) ArmPace();
  }

  // While a body is read, it is looked at every kBodyPaceCheck: one that does not keep pace
  // while room is short lapses to what arrived.
  void ArmPace() {
    if (paceArmed_) return;
    paceArmed_ = true;
    pace_.expires_after(kBodyPaceCheck);
    pace_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->Guarded([&] {
        self->paceArmed_ = false;
        self->OnPace();
      });
    });
  }
  void StopPace() {
    paceArmed_ = false;
    pace_.cancel();
  }
  void OnPace() {
    if (state_ != State::kReading || !bodyStarted_ || intake_.share().lapsed()) return;
    const uint64_t received = body_.size() + buf_.size();
    if (intake_.Pace(received) == BodyIntake::Look::kLapsed) return intake_.SetAside(body_);
    ArmPace();
  }

  // Answers a request whose body could not be taken: 503 when the budget had no room for it
  // (`cost` > 0: at once, for a body that may not wait; else at the read time-out), 408 when
  // its body did not arrive in time.
  void Refuse(int status, int64_t cost = 0) {
    std::string why;
    if (status == 503 && cost > 0) {
      why = NoRoomWhy(cost);
    } else if (status == 503) {
      why = NoRoomWhy(intake_.cost(), intake_.Waited());
      intake_.StopWaiting();
      core_->budget()->NoteRefusal();
    } else {
      why = LateWhy(body_.size(), Announced());
    }
    core_->Log(RefusalLine("http", status, ex_->req, remote_, why));
    CountBodyRefusal(status);
    if (status == 503) return RefuseNoRoom();
    DrainWhatWasAnnounced();
    WriteError(408, kBodyLateText);
  }
  // 503 with "Retry-After", the connection closed.
  void RefuseNoRoom() {
    intake_.StopWaiting();
    DrainWhatWasAnnounced();
    WriteError(503, kNoRoomText,
               "Retry-After: " + std::to_string(kBodyBudgetRetryAfter.count()) + "\r\n");
  }
  // The client is likely still sending: drain what it announced (within the linger time) so
  // that it reads the answer rather than a reset.
  void DrainWhatWasAnnounced() {
    if (ex_ && framing_.kind == Framing::Kind::kLength) {
      drainMax_ = std::max<uint64_t>(kLingerMaxBytes, framing_.length - body_.size());
    }
  }

  void ReadBody() {
    if (framing_.kind == Framing::Kind::kChunked) return ReadChunked();
    std::string_view got = Buffered();
    size_t n = static_cast<size_t>(std::min<uint64_t>(framing_.length - body_.size(), got.size()));
    if (n > 0 && !Cover(body_.size() + n, &Http1Conn::ReadBody)) return;
    body_.append(got.data(), n);
    buf_.consume(n);
    account_.Moved(n);
    if (body_.size() == framing_.length) return Dispatch(false);
    ReadSome(&Http1Conn::ReadBody);
  }

  void ReadChunked() {
    // What the buffered bytes decode to is at most as long as they are.
    if (!Cover(body_.size() + buf_.size(), &Http1Conn::ReadChunked)) return;
    size_t used = chunked_->Put(Buffered(), body_);
    buf_.consume(used);
    account_.Moved(used);
    if (chunked_->status() == ChunkedDecoder::Status::kBad) {
      return WriteError(400, "400 Bad Request: malformed chunked encoding");
    }
    int64_t limit = core_->config().MaxBodyBytes;
    if (limit > 0 && body_.size() > static_cast<uint64_t>(limit)) {
      body_.resize(static_cast<size_t>(limit));
      return Dispatch(true);
    }
    if (chunked_->status() == ChunkedDecoder::Status::kDone) return Dispatch(false);
    ReadSome(&Http1Conn::ReadChunked);
  }

  // Runs a step of this connection; whatever it throws closes this connection alone.
  template <class F>
  void Guarded(F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      Abandon(e.what());
    } catch (...) {
      Abandon("unknown exception");
    }
  }
  void Abandon(std::string_view what) noexcept {
    try {
      core_->Log("http: closing connection from " + remote_ + ": " + std::string(what));
    } catch (...) {
    }
    Close();
  }

  void Dispatch(bool tooLarge) {
    Request& r = ex_->req;
    r.Body() = Body(std::move(body_), tooLarge ? ErrBodyTooLarge() : Error());
    body_ = std::string();
    ex_->charge = intake_.TakeCharge();
    intake_.Clear();
    StopPace();
    bodyStarted_ = false;
    parser_.reset();
    chunked_.reset();
    head_ = r.Method == "HEAD";
    closeAfter_ = closeAfter_ || !keepAlive_ || tooLarge || shutdown_;
    writeDeadline_ = headersAt_ + core_->config().WriteTimeout;
    deadline_.Clear();  // no read deadline while the handler runs
    state_ = State::kHandling;
    Admission::Busy(*this);
    auto [ctx, cancel] = WithCancel(Context::Background());
    r.SetContext(std::move(ctx));
    r.SetWriteDeadline(writeDeadline_);
    ex_->cancel = cancel;
    auto self = this->shared_from_this();
    auto ex = ex_;
    if (core_->Dispatch(ex, [self, ex] {
          asio::post(LowestSocket(self->stream_).get_executor(),
                     [self, ex] { self->Guarded([&] { self->OnHandled(ex); }); });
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
                              self->Guarded([&] { self->OnWatch(ec, n); });
                            });
  }
  // The end of the client's stream is a half-close: it sent all it meant to, and the request
  // it sent is answered, after which the connection ends. A reset, or any other failure, is a
  // client that went away: its request is cancelled.
  void OnWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (ec) {
      peerGone_ = true;
      if (ec != asio::error::eof && ex_) ex_->cancel.Cancel(errors::New("client disconnected"));
    } else {
      buf_.commit(n);
    }
    if (state_ == State::kClosed) return;
    if (state_ == State::kClosing) {
      if (ec) return Close();
      buf_.consume(buf_.size());
      Drain();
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
    // What the answer holds until it is written (the everyday one is within the free bytes).
    outHeld_ = static_cast<int64_t>(out_.size());
    account_.ForceHeld(outHeld_);
    SetDeadline(writeDeadline_);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->Guarded([&] { self->OnWritten(ec); });
                      });
  }

  void OnWritten(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    core_->admission().Waiting(*this);
    ex_.reset();
    if (outHeld_ > kConnFreeHeldBytes) account_.Moved(static_cast<uint64_t>(outHeld_));
    account_.GiveHeld(outHeld_ + headHeld_);
    outHeld_ = headHeld_ = 0;
    out_.clear();
    if (out_.capacity() > kWatchReadSize * 16) out_.shrink_to_fit();
    if (ec) return Close();
    if (closeAfter_ || peerGone_) return Linger();
    DoRead();
  }

  void Serialize(Exchange& ex) {
    int status = ex.resp.status();
    const std::string& body = ex.resp.body();
    std::string& out = out_;
    out.reserve(256 + body.size());
    out.append(StatusLine(status));
    bool hasDate = false;
    for (const auto& [k, v] : ex.resp.header().fields()) {
      if (k.empty() || IsConnectionSpecific(k)) continue;
      if (k == "Date") hasDate = true;
      out.append(k).append(": ", 2);
      if (v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
        out.append(v);
      } else {
        out.append(SanitizeHeaderValue(v));
      }
      out.append("\r\n", 2);
    }
    if (!hasDate) out.append("Date: ", 6).append(HttpDate()).append("\r\n", 2);
    bool bodyAllowed = BodyAllowed(status);
    if (bodyAllowed) {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
      out.append("Content-Length: ", 16).append(digits, end).append("\r\n", 2);
    }
    if (closeAfter_) {
      out.append("Connection: close\r\n", 19);
    } else if (ex.req.Proto == "HTTP/1.0") {
      out.append("Connection: keep-alive\r\n", 24);
    }
    out.append("\r\n", 2);
    if (bodyAllowed && !head_) out.append(body);
  }

  // Answers a request the server cannot take and ends the connection.
  void WriteError(int status, std::string_view text, std::string_view extraFields = {}) {
    state_ = State::kWriting;
    closeAfter_ = true;
    std::string().swap(body_);  // nothing of the request is used any more
    intake_.Clear();
    StopPace();
    out_ = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
           std::string(extraFields) + "\r\n" + std::string(text);
    SetDeadline(Clock::now() + core_->config().WriteTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->Guarded([&] {
                          if (ec) return self->Close();
                          self->Linger();
                        });
                      });
  }

  // Ends the connection after an answer: half-close, then drain what the client still
  // sends so that it reads the answer rather than a reset (a reset throws away what its side
  // had not read yet). Draining goes on while bytes keep coming, kLingerTimeout at a time,
  // within the read time-out and up to what the request announced (drainMax_).
  void Linger() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosing;
    lingerUntil_ = Clock::now() + core_->config().ReadTimeout;
    SetDeadline(Clock::now() + kLingerTimeout);
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      beast::error_code ignored;
      stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      if (watching_ || reading_) return;  // the pending read drains on
      Drain();
    } else {
      // close_notify, then the same half-close; a read under way drains on.
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code ec) {
        self->Guarded([&] {
          if (self->state_ == State::kClosed) return;
          if (ec) return self->Close();
          beast::error_code ignored;
          LowestSocket(self->stream_).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          if (self->watching_ || self->reading_) return;
          self->Drain();
        });
      });
    }
  }
  void Drain() {
    reading_ = true;
    stream_.async_read_some(buf_.prepare(kWatchReadSize),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->Guarded([&] {
                                self->reading_ = false;
                                self->drained_ += n;
                                self->buf_.consume(self->buf_.size());
                                if (self->state_ == State::kClosed) return;
                                if (ec || self->drained_ > self->drainMax_) return self->Close();
                                self->SetDeadline(
                                    std::min(Clock::now() + kLingerTimeout, self->lingerUntil_));
                                self->Drain();
                              });
                            });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    if (ex_) ex_->cancel.Cancel(errors::New("connection closed"));
    intake_.Clear();
    StopPace();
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
  beast::basic_flat_buffer<PooledAllocator<char>> buf_;
  std::optional<RequestHeadParser> parser_;
  size_t headerBytes_ = 0;  // of the request head, as far as parsed
  Framing framing_;
  std::optional<ChunkedDecoder> chunked_;
  std::string body_;
  asio::steady_timer pace_;  // looks at a body's pace while it arrives
  // What this connection makes the server hold; declared before what charges it.
  Account account_;
  BodyIntake intake_;     // the budget this request's body holds until it is dispatched
  int64_t headHeld_ = 0;  // of account_: the request head, until its answer is written
  int64_t outHeld_ = 0;   // of account_: the answer, until it is written
  std::shared_ptr<Exchange> ex_;
  std::string out_;
  State state_ = State::kReading;
  Clock::time_point readyAt_{};  // the connection got ready for this request
  Clock::time_point headersAt_{};
  Clock::time_point writeDeadline_{};
  size_t drained_ = 0;
  Clock::time_point lingerUntil_{};  // the latest a draining connection stays
  uint64_t drainMax_ = kLingerMaxBytes;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool shutdown_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool resumeAfterWatch_ = false;
  bool peerGone_ = false;  // the client's stream ended (a half-close) or failed
  bool paceArmed_ = false;
  bool bodyStarted_ = false;  // the body is being read
  bool continue_ = false;     // "100 Continue" is due when the body may come
  bool writingContinue_ = false;
  bool reading_ = false;  // a ReadSome is under way
  bool closeNotifying_ = false;  // CloseIdle sends close_notify
};

}  // namespace velto::httpserver::internal
