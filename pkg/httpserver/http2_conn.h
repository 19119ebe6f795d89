// The HTTP/2 side of a connection, on nghttp2: frames in and out on the connection's loop,
// one Exchange per stream, handlers on the worker pool. Internal; confined to the loop.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "pkg/base/parse.h"
#include "pkg/httpserver/body_share.h"
#include "pkg/httpserver/core.h"
#include "pkg/httpserver/deadline.h"
#include "pkg/httpserver/intake.h"
#include "pkg/httpserver/read_pool.h"
#include "pkg/httpserver/tls_stream.h"

namespace velto::httpserver::internal {

// Bytes read from the socket at once: one pooled block.
inline constexpr size_t kH2ReadSize = kReadBlockBytes;
// Bytes gathered from nghttp2 before a write is started.
inline constexpr size_t kH2WriteBatch = 64 * 1024;
// One header field's name and value, decoded. A longer field is answered 431 on its stream,
// as a head over the head's limit is. (nghttp2's HPACK decoder itself ends the connection
// when a field's encoded form passes 64 KiB; Huffman coding lets a longer field through it.)
inline constexpr size_t kH2MaxFieldBytes = 64 * 1024;
// Flow-control windows advertised to clients (per stream and for the connection).
inline constexpr int32_t kH2StreamWindow = 1 << 20;
// How often stream deadlines are looked at while streams are open.
inline constexpr std::chrono::seconds kH2Tick{1};
// Bytes of answers one connection holds that are not yet written to the socket, whether they
// wait for the client's windows or for the socket itself. An answer that would pass it is
// refused with RST_STREAM ENHANCE_YOUR_CALM, and at it the connection is not read (so no new
// stream comes) until they drain; one answer of any size goes through when nothing else waits.
// Forty connections that never read hold 40 MiB at most.
inline constexpr size_t kH2MaxBufferedAnswerBytes = 1 << 20;
// Room of kH2MaxBufferedAnswerBytes set aside for each stream in a handler's hands, whose answer
// is not built yet: a stream is handed over only while its answer would find room, so that one
// read of 250 requests does not build 250 answers to refuse most of them. The others wait,
// whole, in the order they came; one is always handed over when none is in hand. With nothing
// unsent, 16 streams of a connection are in handlers at once (an HTTP/1.1 connection has one),
// which keeps forty connections that never read within 64 MiB. Once the unsent answers reach
// their bound, the waiting streams are refused with REFUSED_STREAM.
inline constexpr size_t kH2AnswerReserveBytes = 64 * 1024;
// A stream's body takes its share of the body budget when its first DATA arrive (body_share.h).
// A stream whose share the budget cannot give at once waits for it, as an HTTP/1.1 body does,
// held back by flow control: windows are given back by hand, the connection's at once for every
// DATA byte (one waiting stream never holds the others back), a stream's only for the bytes its
// share covers. A waiting stream's client may still send what its window allows (at most
// kH2StreamWindow); those bytes are kept aside, charged to the connection as held bytes (so
// kMaxConnHeldBytes bounds them: past it the newest stream keeping such bytes is refused with
// REFUSED_STREAM), and move into the body when the grant comes. A stream still waiting at its
// read time-out is answered 503 with "Retry-After", as HTTP/1.1 is.
//
// The decoded header fields of the connection's open streams are charged as nghttp2 delivers
// them (intake.h): a stream whose field would pass kMaxConnHeldBytes is refused with RST_STREAM
// REFUSED_STREAM and its fields let go at once, so HPACK references that decode to a
// megabyte a stream hold no more than that a connection. Bodies are buffered whole before
// their handler runs, kBodiesPerConnection at most; past that, REFUSED_STREAM too.

struct H2Stream {
  int32_t id = 0;
  std::shared_ptr<Exchange> ex = std::make_shared<Exchange>();  // ex->charge: the body budget
  std::string body;
  BodyIntake intake;  // of the body budget, until the stream is dispatched (then ex->charge)
  std::string pending;      // DATA that came while the body waited for room (Hold)
  int64_t pendingHeld = 0;  // of the connection's account: `pending`, until it joins the body
  size_t unconsumed = 0;    // DATA bytes not yet given back to the stream's window
  bool ended = false;       // END_STREAM came while bytes were pending
  size_t headerBytes = 0;
  int64_t headHeld = 0;  // of the connection's account: its decoded fields, until answered
  bool headerTooLarge = false;
  bool tooLarge = false;
  bool dispatched = false;
  bool answered = false;
  bool closed = false;
  bool reset = false;     // RST_STREAM submitted by the server
  bool respDone = false;  // the whole answer went to nghttp2
  bool inHand = false;    // handed to its handler, its answer not yet all with nghttp2
  bool ready = false;     // whole and prepared, waiting for room to be handed over (ready_)
  bool buffered = false;  // respBody counts towards the connection's buffered bytes
  Clock::time_point openedAt{};
  Clock::time_point headersAt{};
  std::string respBody;
  size_t respOff = 0;
  size_t respHeld = 0;  // of respBody, counted in the connection's unsent answers
};

template <class Stream>
class Http2Conn final : public Conn, public std::enable_shared_from_this<Http2Conn<Stream>> {
 public:
  Http2Conn(std::shared_ptr<ServerCore> core, Stream stream, std::string remote, bool tls)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        tls_(tls),
        deadline_(Lowest().get_executor()),
        account_(core_->budget(), core_->Coster()) {}

  ~Http2Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
    core_->Unregister(this);
  }

  void Start(std::string initial) {
    core_->Register(this, this->shared_from_this());
    account_.OnReset(
        [weak = this->weak_from_this(), ex = Lowest().get_executor()](uint64_t report) {
          asio::post(ex, [weak, report] {
            if (auto self = weak.lock()) self->Guarded([&] { self->OnOverload(report); });
          });
        });
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      boost::system::error_code ec;
      stream_.non_blocking(true, ec);  // for ReadNow; asynchronous operations do not mind
    }
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
          return Callback<int>(u, [&] { return OnBeginHeaders(s, f, u); });
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t flags, void* u) {
          return Callback<int>(
              u, [&] { return OnHeader(s, f, name, namelen, value, valuelen, flags, u); });
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
          return Callback<int>(u, [&] { return OnFrameRecv(s, f, u); });
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session* s, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                void* u) {
          return Callback<int>(u, [&] { return OnDataChunk(s, flags, id, data, len, u); });
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session* s, int32_t id, uint32_t code, void* u) {
          return Callback<int>(u, [&] { return OnStreamClose(s, id, code, u); });
        });
    // Windows are given back by hand (ConsumeConnection, ConsumeStream): see kH2StreamWindow.
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) throw std::bad_alloc();
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(core_->config().MaxHeaderBytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2StreamWindow);
    lastActive_ = Clock::now();
    core_->admission().Waiting(*this);
    if (core_->closing()) GoAway();
    if (!initial.empty() && !Feed(initial.data(), initial.size())) return;
    Flush();
    Read();
    Rearm();
  }

  void BeginShutdown() override {
    asio::post(Lowest().get_executor(),
               [self = this->shared_from_this()] { self->Guarded([&] { self->GoAway(); }); });
  }
  void ForceClose() override {
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }
  void CloseIfWaiting() override {
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] {
      if (self->closed_) return;
      // Without streams, bytes waiting are a request on its way: they are read.
      if (self->Busy() || (self->streams_.empty() && SocketHasBytes(self->Lowest()))) {
        return self->core_->admission().Spared(self.get());
      }
      self->core_->admission().ClosedAtBound(self.get());
      self->Close();
    });
  }

 private:
  asio::ip::tcp::socket& Lowest() {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  static Http2Conn* Self(void* user) { return static_cast<Http2Conn*>(user); }

  // nghttp2 calls back from C: nothing may be thrown through it. A failing callback fails
  // the session, and with it this connection only.
  template <class R, class F>
  static R Callback(void* user, F&& f) noexcept {
    try {
      return f();
    } catch (const std::exception& e) {
      Self(user)->Log(e.what());
    } catch (...) {
      Self(user)->Log("unknown exception");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  void Log(std::string_view what) noexcept {
    try {
      core_->Log("http2: closing connection from " + remote_ + ": " + std::string(what));
    } catch (...) {
    }
  }
  // Runs a step on the loop; whatever it throws closes this connection alone.
  template <class F>
  void Guarded(F&& f) noexcept {
    try {
      f();
      return;
    } catch (const std::exception& e) {
      Log(e.what());
    } catch (...) {
      Log("unknown exception");
    }
    Close();
  }
  void Reset(H2Stream& st, uint32_t code) {
    LeaveHand(st);
    Unready(st);
    st.answered = true;
    st.dispatched = true;
    st.reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
  }

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* c = Self(user);
    auto st = std::make_shared<H2Stream>();
    st->id = f->hd.stream_id;
    st->openedAt = Clock::now();
    c->streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = Self(user);
    H2Stream* st = c->Find(f->hd.stream_id);
    if (st == nullptr || st->dispatched) return 0;  // trailers are not kept
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > c->core_->config().MaxHeaderBytes ||
        namelen + valuelen > kH2MaxFieldBytes) {
      st->headerTooLarge = true;
      return 0;
    }
    if (st->headerTooLarge) return 0;
    // Held from here on: charged first, or the stream (the connection's newest) is refused.
    const auto held = static_cast<int64_t>(namelen + valuelen + 32);
    if (c->account_.TakeHeld(held) != Account::Take::kTaken) {
      c->DropHead(*st);
      c->DropBody(*st);
      c->Reset(*st, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    st->headHeld += held;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = st->ex->req;
    if (!n.empty() && n.front() == ':') {
      if (n == ":method")
        r.Method = std::string(v);
      else if (n == ":path")
        r.Target = std::string(v);
      else if (n == ":authority")
        r.Host = std::string(v);
      return 0;
    }
    if (n == "host" && r.Host.empty()) r.Host = std::string(v);
    if (n == "content-length") {
      // nghttp2 refuses a stream whose content-length is not a plain number; read by the shared
      // rules all the same, so that no sign or overflow can make a length of it.
      uint64_t cl = 0;
      if (ParseUint(v, cl) == ParseOutcome::kOk &&
          cl <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        r.ContentLength = static_cast<int64_t>(cl);
      }
    }
    r.Header.AddCanonical(CanonicalHeaderKey(n), std::string(v));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = Self(user);
    H2Stream* st = c->Find(f->hd.stream_id);
    if (st == nullptr) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->headersAt = Clock::now();
      if (st->reset) return 0;  // refused while its fields came
      if (st->headerTooLarge) {
        c->Answer(*st, 431, "431 Request Header Fields Too Large");
        return 0;
      }
      int64_t limit = c->core_->config().MaxBodyBytes;
      const int64_t cl = st->ex->req.ContentLength;
      if (limit > 0 && cl > limit) {
        st->tooLarge = true;
        c->Dispatch(*st);
        return 0;
      }
      st->intake = BodyIntake(c->account_, cl >= 0 ? std::optional<uint64_t>(cl) : std::nullopt);
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st->dispatched && !st->answered) {
      // A body still waiting for room goes to its handler when the room came (OnGranted).
      if (st->intake.waiting() || !st->pending.empty()) {
        st->ended = true;
      } else {
        c->Dispatch(*st);
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    auto* c = Self(user);
    // The connection's window takes every byte back at once, whatever becomes of it: a stream
    // that waits for room holds back its own client only.
    c->ConsumeConnection(len);
    H2Stream* st = c->Find(id);
    if (st == nullptr || st->dispatched || st->answered) {  // discarded
      c->ConsumeStream(id, len);
      return 0;
    }
    c->account_.Moved(len);
    if (st->intake.waiting() || !st->pending.empty()) {
      c->Hold(*st, data, len);
      return 0;
    }
    switch (c->Cover(*st, st->body.size() + len)) {
      case Room::kCovered:
        break;
      case Room::kWait:
        c->Hold(*st, data, len);
        return 0;
      case Room::kRefused:
        c->ConsumeStream(id, len);
        return 0;
    }
    c->ConsumeStream(id, len);
    c->Append(*st, reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = Self(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    it->second->closed = true;
    c->DropBody(*it->second);  // a wait for room ends with it
    c->LeaveHand(*it->second);
    c->Unready(*it->second);
    c->DropAnswer(*it->second);
    c->DropHead(*it->second);
    if (it->second->dispatched && !it->second->answered) {
      it->second->ex->cancel.Cancel(errors::New("client disconnected"));
    }
    c->streams_.erase(it);
    if (c->streams_.empty()) c->lastActive_ = Clock::now();
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) noexcept {
    auto* st = static_cast<H2Stream*>(source->ptr);
    size_t n = std::min(length, st->respBody.size() - st->respOff);
    std::memcpy(buf, st->respBody.data() + st->respOff, n);
    st->respOff += n;
    // Framed: held from now on by the write that takes it to the socket.
    st->respHeld -= n;
    Self(user)->framed_ += n;
    if (st->respOff == st->respBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->respDone = true;
      std::string().swap(st->respBody);
      st->respOff = 0;
      Self(user)->LeaveHand(*st);
    }
    return static_cast<ssize_t>(n);
  }

  enum class Room { kCovered, kWait, kRefused };
  // Makes the stream's share cover `bytes` body bytes. kWait: no room yet; the stream keeps what
  // comes meanwhile (Hold) and goes on when the grant comes (OnGranted). kRefused: 503 when the
  // budget had no room and the body may not wait (it lapsed), REFUSED_STREAM when the
  // connection holds its most of bodies already.
  Room Cover(H2Stream& st, uint64_t bytes) {
    if (bytes <= st.intake.share().covered()) return Room::kCovered;  // within its read-ahead
    // Whatever a grant finds when it comes, the stream and its intake are still there.
    auto post = [self = this->shared_from_this(),
                 sp = streams_.at(st.id)](std::function<void()> f) {
      asio::post(self->Lowest().get_executor(), [self, sp, f = std::move(f)] { self->Guarded(f); });
    };
    auto resume = [this, at = &st] { OnGranted(*at); };
    switch (st.intake.Cover(bytes, /*canWait=*/true, post, resume)) {
      case BodyIntake::Verdict::kCovered:
        st.intake.SetAside(st.body);
        return Room::kCovered;
      case BodyIntake::Verdict::kWait:
        return Room::kWait;
      case BodyIntake::Verdict::kOverCap:
        DropBody(st);
        Reset(st, NGHTTP2_REFUSED_STREAM);
        return Room::kRefused;
      case BodyIntake::Verdict::kNoRoom:
        break;
    }
    RefuseNoRoom(st, NoRoomWhy(st.intake.cost()));
    return Room::kRefused;
  }
  // 503 with "Retry-After", logged and counted; the body and its share go.
  void RefuseNoRoom(H2Stream& st, const std::string& why) {
    core_->Log(RefusalLine("http2", 503, st.ex->req, remote_, why));
    CountBodyRefusal(503);
    DropBody(st);
    Answer(st, 503, kNoRoomText, std::to_string(kBodyBudgetRetryAfter.count()));
  }
  // The stream waits for room: what its client sends meanwhile (its window, not given back
  // while it waits, bounds it) is kept for the body, charged to the connection. Past the
  // connection's cap the newest stream keeping such bytes is refused (REFUSED_STREAM); without
  // room in the budget for them this one is answered 503. Past the body limit, nothing more is
  // kept: the byte over it tells the body is too large.
  void Hold(H2Stream& st, const uint8_t* data, size_t len) {
    st.unconsumed += len;
    const uint64_t have = st.body.size() + st.pending.size();
    const uint64_t most = account_.coster().Most();
    const size_t keep =
        have >= most ? 0 : static_cast<size_t>(std::min<uint64_t>(len, most - have));
    if (keep == 0) return;
    for (;;) {
      switch (account_.TakeHeld(static_cast<int64_t>(keep))) {
        case Account::Take::kTaken:
          st.pending.append(reinterpret_cast<const char*>(data), keep);
          st.pendingHeld += static_cast<int64_t>(keep);
          return;
        case Account::Take::kOverCap: {
          H2Stream* newest = &st;
          for (auto& [id, other] : streams_) {
            if (other->pendingHeld > 0 && !other->reset && id > newest->id) newest = other.get();
          }
          DropBody(*newest);
          DropHead(*newest);
          Reset(*newest, NGHTTP2_REFUSED_STREAM);
          if (newest == &st) return;
          break;  // a newer stream let go: try again
        }
        case Account::Take::kNoRoom:
          return RefuseNoRoom(st, NoRoomWhy(static_cast<int64_t>(keep)));
      }
    }
  }
  // The budget gave a waiting stream its room: what it kept meanwhile joins its body and its
  // window opens again; a stream its client ended goes to its handler. It may wait once more
  // when more came meanwhile than the grant covers.
  void OnGranted(H2Stream& st) {
    if (closed_ || st.closed || st.dispatched) return;
    switch (Cover(st, st.body.size() + st.pending.size())) {
      case Room::kCovered:
        break;
      case Room::kWait:
        return;
      case Room::kRefused:
        return Flush();
    }
    std::string pending = std::move(st.pending);
    st.pending = std::string();
    account_.GiveHeld(std::exchange(st.pendingHeld, 0));
    ConsumeStream(st.id, std::exchange(st.unconsumed, 0));
    Append(st, pending.data(), pending.size());
    if (st.ended && !st.dispatched) Dispatch(st);
    Flush();
  }
  // Body bytes its share covers join the body; a body past the limit is cut there and goes to
  // its handler, which answers 413.
  void Append(H2Stream& st, const char* data, size_t len) {
    const int64_t limit = core_->config().MaxBodyBytes;
    if (limit > 0 && static_cast<int64_t>(st.body.size() + len) > limit) {
      st.body.append(data, static_cast<size_t>(limit) - st.body.size());
      st.tooLarge = true;
      return Dispatch(st);
    }
    st.body.append(data, len);
  }
  // DATA bytes the server is done with: nghttp2 sends WINDOW_UPDATE once half a window is.
  void ConsumeConnection(size_t n) {
    if (n > 0 && nghttp2_session_consume_connection(session_, n) != 0) {
      throw std::runtime_error("cannot give the connection's window back");
    }
  }
  void ConsumeStream(int32_t id, size_t n) {
    if (n > 0 && nghttp2_session_consume_stream(session_, id, n) != 0) {
      throw std::runtime_error("cannot give a stream's window back");
    }
  }
  // The stream's decoded fields go: it is refused, or answered.
  void DropHead(H2Stream& st) {
    if (st.headHeld == 0) return;
    st.ex->req.Header = Header();
    account_.GiveHeld(st.headHeld);
    st.headHeld = 0;
  }
  // The stream's answer, not yet framed, goes (the stream closed before it was sent).
  void DropAnswer(H2Stream& st) {
    if (st.respHeld == 0) return;
    GiveAnswer(st.respHeld);
    st.respHeld = 0;
  }
  void GiveAnswer(size_t n) {
    answers_ -= n;
    account_.GiveHeld(static_cast<int64_t>(n));
    HandReady();
    ResumeReading();
  }
  // The stream's body and its share go: it is being answered without it, or it ended. A wait
  // for room ends with it (a grant on its way gives itself back).
  void DropBody(H2Stream& st) {
    std::string().swap(st.body);
    std::string().swap(st.pending);
    if (st.pendingHeld > 0) account_.GiveHeld(std::exchange(st.pendingHeld, 0));
    // What it kept is thrown away, as later DATA of it will be: its window takes them back.
    const size_t unconsumed = std::exchange(st.unconsumed, 0);
    if (!st.closed && !closed_) ConsumeStream(st.id, unconsumed);
    st.intake.Clear();
  }

  void Dispatch(H2Stream& st) {
    st.dispatched = true;
    Request& r = st.ex->req;
    r.Proto = "HTTP/2.0";
    r.RemoteAddr = remote_;
    r.TLS = tls_;
    if (!ValidHost(r.Host) || !ParseTarget(r.Target, r)) {
      return Answer(st, 400, "400 Bad Request");
    }
    r.Body() = Body(std::move(st.body), st.tooLarge ? ErrBodyTooLarge() : Error());
    st.ex->charge = st.intake.TakeCharge();
    st.intake = BodyIntake();
    auto [ctx, cancel] = WithCancel(Context::Background());
    r.SetContext(std::move(ctx));
    r.SetWriteDeadline(st.headersAt + core_->config().WriteTimeout);
    st.ex->cancel = cancel;
    if (answers_ >= kH2MaxBufferedAnswerBytes) return Reset(st, NGHTTP2_REFUSED_STREAM);
    if (!ready_.empty() || !RoomToHand()) {
      st.ready = true;
      ready_.push_back(st.id);
      return;
    }
    Hand(st);
  }

  // Whether one more stream's answer would find room among the unsent answers and those being
  // built (kH2AnswerReserveBytes).
  bool RoomToHand() const {
    return inHand_ == 0 ||
           answers_ + (inHand_ + 1) * kH2AnswerReserveBytes <= kH2MaxBufferedAnswerBytes;
  }
  // Hands the streams that waited for room over, in the order they came, while room lasts.
  // Touches no nghttp2 state: safe from its callbacks.
  void HandReady() {
    if (ticking_) return;
    while (!ready_.empty() && RoomToHand()) {
      H2Stream* st = Find(ready_.front());
      ready_.pop_front();
      st->ready = false;
      Hand(*st);
    }
  }
  // A stream that waited to be handed over goes without (reset, or closed by the client): its
  // place, body and charge go back.
  void Unready(H2Stream& st) {
    if (!st.ready) return;
    st.ready = false;
    ready_.erase(std::find(ready_.begin(), ready_.end(), st.id));
    st.ex->req.Body() = Body();
    st.ex->charge.Reset();
  }

  void Hand(H2Stream& st) {
    // The server has a request of this connection in hand until its answer is with nghttp2.
    if (inHand_++ == 0) Admission::Busy(*this);
    st.inHand = true;
    auto self = this->shared_from_this();
    auto sp = streams_[st.id];
    auto done = [self, sp] {
      asio::post(self->Lowest().get_executor(),
                 [self, sp] { self->Guarded([&] { self->OnHandled(sp); }); });
    };
    if (core_->Dispatch(st.ex, done)) done();
    Rearm();
  }

  void OnHandled(const std::shared_ptr<H2Stream>& st) {
    if (closed_ || st->closed || st->answered) return;
    st->answered = true;
    Exchange& ex = *st->ex;
    // Answered: what the request held goes back now, whether or not the client still sends
    // (a 413 while the body keeps coming): its body, its charge, its fields.
    ex.req.Body() = Body();
    ex.charge.Reset();
    DropHead(*st);
    if (ex.panicked || Clock::now() >= st->headersAt + core_->config().WriteTimeout) {
      Reset(*st, NGHTTP2_INTERNAL_ERROR);
      return Flush();
    }
    // A client that does not take its answers (its windows closed, or its socket unread) must
    // not make the server hold answer after answer for it.
    size_t size = ex.req.Method == "HEAD" ? 0 : ex.resp.body().size();
    if (answers_ > 0 && answers_ + size > kH2MaxBufferedAnswerBytes) {
      Reset(*st, NGHTTP2_ENHANCE_YOUR_CALM);
      return Flush();
    }
    int status = ex.resp.status();
    st->respBody = std::move(ex.resp.body());
    Submit(*st, status, ex.resp.header(), ex.req.Method == "HEAD");
    if (answers_ >= kH2MaxBufferedAnswerBytes) RefuseReady();
  }

  // At its most of unsent answers, the connection's requests that wait for room would wait for
  // a client that does not take its answers: they are refused instead (never handled, so the
  // client may send them again), and hold nothing for it.
  void RefuseReady() {
    if (ready_.empty()) return;
    while (!ready_.empty()) Reset(*Find(ready_.front()), NGHTTP2_REFUSED_STREAM);  // Unready
    Flush();
  }

  // The server's own answer (malformed request, headers too large).
  void Answer(H2Stream& st, int status, std::string_view text, std::string_view retryAfter = {}) {
    st.answered = true;
    st.dispatched = true;
    Header h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    if (!retryAfter.empty()) h.Set("Retry-After", std::string(retryAfter));
    st.respBody = std::string(text);
    Submit(st, status, h, false);
  }

  void Submit(H2Stream& st, int status, const Header& header, bool head) {
    std::vector<std::string> names;
    std::vector<nghttp2_nv> nva;
    std::string statusText = std::to_string(status);
    std::string length = std::to_string(st.respBody.size());
    names.reserve(header.size());
    auto add = [&](std::string_view n, std::string_view v) {
      nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                               const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())),
                               n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", statusText);
    bool hasDate = false;
    std::vector<std::string> values;
    values.reserve(header.size());
    for (const auto& [k, v] : header.fields()) {
      if (IsConnectionSpecific(k) || k.empty()) continue;
      std::string lower(k);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "date") hasDate = true;
      names.push_back(std::move(lower));
      values.push_back(SanitizeHeaderValue(v));
      add(names.back(), values.back());
    }
    std::string date(HttpDate());
    if (!hasDate) add("date", date);
    bool bodyAllowed = BodyAllowed(status);
    if (bodyAllowed) add("content-length", length);
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = &ReadBody;
    bool withBody = bodyAllowed && !head && !st.respBody.empty();
    if (nghttp2_submit_response(session_, st.id, nva.data(), nva.size(),
                                withBody ? &prd : nullptr) != 0) {
      Reset(st, NGHTTP2_INTERNAL_ERROR);
    } else if (withBody) {
      st.buffered = true;
      st.respHeld = st.respBody.size();
      answers_ += st.respHeld;
      account_.ForceHeld(static_cast<int64_t>(st.respHeld));
    } else {
      st.respDone = true;
      LeaveHand(st);
    }
    Flush();
  }

  // The stream's request is no longer in the server's hands; with the last of them the
  // connection waits for bytes again (admission.h).
  void LeaveHand(H2Stream& st) {
    if (!st.inHand) return;
    st.inHand = false;
    --inHand_;
    HandReady();
    if (inHand_ == 0) core_->admission().Waiting(*this);
  }

  bool Feed(const char* data, size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
    if (rv < 0) {
      Close();
      return false;
    }
    return true;
  }

  // Reads what has arrived (no wait, no extra system call when it is there). A connection
  // without streams that finds nothing gives its read buffer back to the loop's pool and waits
  // for its next request holding none.
  // One that holds its most of unsent answers is not read until they drain (ResumeReading).
  void Read() {
    if (answers_ >= kH2MaxBufferedAnswerBytes) {
      paused_ = true;
      return;
    }
    if (!streams_.empty()) return ReadAsync();
    boost::system::error_code ec;
    const size_t n = ReadNow(stream_, asio::buffer(rbuf_.Take(), kH2ReadSize), ec);
    if (!ec) {
      // Through the loop, so that a client that keeps the socket full makes no recursion.
      return asio::post(Lowest().get_executor(), [self = this->shared_from_this(), n] {
        self->Guarded([&] { self->OnRead({}, n); });
      });
    }
    if (ec == asio::error::in_progress) return ReadAsync();
    if (ec != asio::error::would_block) return Close();
    rbuf_.Release();
    AwaitReadableAfterWouldBlock(stream_, [self = this->shared_from_this()](
                                              boost::system::error_code ec) {
      self->Guarded([&] {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->ReadAsync();
      });
    });
  }
  void ReadAsync() {
    stream_.async_read_some(
        asio::buffer(rbuf_.Take(), kH2ReadSize),
        [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
          self->Guarded([&] { self->OnRead(ec, n); });
        });
  }
  void OnRead(boost::system::error_code ec, size_t n) {
    if (closed_) return;
    // Unlike an HTTP/1.1 client, an HTTP/2 client ends a request with END_STREAM, never with
    // the end of the connection: one that ends its sending side can no longer open a window or
    // acknowledge a setting, and abandons every stream. Its requests are cancelled.
    if (ec) return Close();
    if (!Feed(rbuf_.get(), n)) return;
    Flush();
    if (closed_) return;
    Read();
  }

  void ResumeReading() {
    if (!paused_ || closed_ || answers_ >= kH2MaxBufferedAnswerBytes) return;
    paused_ = false;
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] {
      self->Guarded([&] {
        if (!self->closed_) self->Read();
      });
    });
  }

  void Flush() {
    if (closed_ || writing_) return;
    wbuf_.clear();
    while (wbuf_.size() < kH2WriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        Close();
      } else if (goingAway_ && streams_.empty()) {
        Close();
      }
      return;
    }
    writing_ = true;
    writeStartedAt_ = Clock::now();
    const size_t framed = std::exchange(framed_, 0);
    asio::async_write(stream_, asio::buffer(wbuf_),
                      [self = this->shared_from_this(), framed](boost::system::error_code ec,
                                                                size_t) {
                        self->Guarded([&] {
                          self->writing_ = false;
                          if (ec) return self->Close();
                          // Written: the answer bytes of this write are the socket's now.
                          if (framed > 0) {
                            self->account_.Moved(framed);
                            self->GiveAnswer(framed);
                          }
                          self->Flush();
                        });
                      });
  }

  void GoAway(uint32_t code = NGHTTP2_NO_ERROR) {
    if (closed_ || goingAway_) return;
    goingAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), code, nullptr, 0);
    Flush();
  }

  // Idle connections end after the idle limit; open streams are checked every tick.
  void Rearm() {
    if (closed_) return;
    Clock::time_point at =
        streams_.empty() ? lastActive_ + core_->idleTimeout() : Clock::now() + kH2Tick;
    deadline_.Set(at, this->shared_from_this(), &Http2Conn::OnTick);
  }

  void OnTick() {
    if (closed_) return;
    auto now = Clock::now();
    if (streams_.empty()) {
      if (now >= lastActive_ + core_->idleTimeout()) {
        GoAway();
        if (!writing_) return Close();
      }
      return Rearm();
    }
    // Bytes the socket has not taken within the write time-out: the client stopped
    // reading altogether.
    if (writing_ && now >= writeStartedAt_ + core_->config().WriteTimeout) return Close();
    size_t live = 0, stalled = 0;
    std::vector<std::shared_ptr<H2Stream>> bodyLate;
    const auto headTimeout = core_->admission().HeadTimeout(core_->config().ReadTimeout);
    // Requests that waited for room past their time are refused (never handled, the client may
    // send them again), before a late handler's stream below goes and would hand them over.
    for (size_t i = 0; i < ready_.size();) {
      H2Stream& st = *Find(ready_[i]);
      if (now >= st.headersAt + core_->config().WriteTimeout) {
        Reset(st, NGHTTP2_REFUSED_STREAM);  // and out of ready_
      } else {
        ++i;
      }
    }
    // Streams that go below make room; those that waited for it are handed over after the
    // look, which judges whether anything of this connection moves.
    ticking_ = true;
    for (auto& [id, st] : streams_) {
      if (st->reset || st->ready) continue;
      ++live;
      bool late = now >= st->headersAt + core_->config().WriteTimeout;
      // A body that does not keep pace while room is short sits on no room it has not used.
      if (!st->dispatched && st->intake.Pace(st->body.size() + st->pending.size()) ==
                                 BodyIntake::Look::kLapsed) {
        st->intake.SetAside(st->body);
      }
      if (!st->dispatched && st->headersAt == Clock::time_point{} &&
          now >= st->openedAt + headTimeout) {
        Reset(*st, NGHTTP2_CANCEL);  // its head did not arrive whole in time
      } else if (!st->dispatched && now >= st->openedAt + core_->config().ReadTimeout) {
        // Its head came whole: answered 408 below; else the request never was.
        if (st->headersAt != Clock::time_point{}) {
          bodyLate.push_back(st);
        } else {
          Reset(*st, NGHTTP2_CANCEL);
        }
      } else if (st->dispatched && !st->answered && late) {
        Reset(*st, NGHTTP2_INTERNAL_ERROR);  // the handler's answer can no longer be delivered
      } else if (st->answered && !st->respDone && late) {
        // Its answer waits for a window the client does not open.
        Reset(*st, NGHTTP2_CANCEL);
        ++stalled;
      } else if (st->respDone && late) {
        // Answered in full while the client still holds its side open (an unread body).
        Reset(*st, NGHTTP2_NO_ERROR);
      }
    }
    ticking_ = false;
    // Answering may close streams (and so change streams_): only after the look at them.
    for (auto& st : bodyLate) {
      if (st->closed || st->answered) continue;
      if (st->intake.waiting()) {
        // It waited for room in vain: the server's want, not its client's slowness.
        const std::string why = NoRoomWhy(st->intake.cost(), st->intake.Waited());
        core_->budget()->NoteRefusal();
        RefuseNoRoom(*st, why);
        continue;
      }
      const Request& r = st->ex->req;
      const auto announced = r.ContentLength >= 0
                                 ? std::optional<uint64_t>(static_cast<uint64_t>(r.ContentLength))
                                 : std::nullopt;
      core_->Log(RefusalLine("http2", 408, r, remote_, LateWhy(st->body.size(), announced)));
      CountBodyRefusal(408);
      DropBody(*st);
      Answer(*st, 408, kBodyLateText);
    }
    // Nothing on this connection moves: end it rather than hold it for the client.
    if (stalled > 0 && stalled == live) GoAway();
    HandReady();
    Flush();
    Rearm();
  }

  // The budget passed its high-water mark and this connection holds among the most for the
  // least progress: its stream that holds the most goes, refused when its request is still
  // being read (the client may send it again), cancelled when its answer waits unsent.
  void OnOverload(uint64_t report) {
    if (report > 0) core_->Log(OverloadLine(*core_->budget(), report));
    H2Stream* heaviest = nullptr;
    int64_t most = 0;
    for (auto& [id, st] : streams_) {
      // A handler's request is not the connection's to free.
      if (st->reset || st->closed || (st->dispatched && !st->answered && !st->ready)) continue;
      const int64_t held = st->intake.share().charge().bytes() + st->ex->charge.bytes() +
                           st->pendingHeld + st->headHeld + static_cast<int64_t>(st->respHeld);
      if (heaviest == nullptr || held > most) {
        heaviest = st.get();
        most = held;
      }
    }
    if (heaviest != nullptr) {
      const bool unread = !heaviest->dispatched || heaviest->ready;
      DropBody(*heaviest);
      DropHead(*heaviest);
      Reset(*heaviest, unread ? NGHTTP2_REFUSED_STREAM : NGHTTP2_CANCEL);
      Flush();
    }
    account_.Relieved();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, st] : streams_) {
      DropBody(*st);  // its wait for room, if any, ends
      st->closed = true;
      if (st->dispatched) st->ex->cancel.Cancel(errors::New("connection closed"));
    }
    streams_.clear();
    ready_.clear();
    // Nothing of the streams is held any more; what the socket had not taken goes too.
    account_.GiveHeld(account_.held());
    deadline_.Cancel();
    boost::system::error_code ignored;
    Lowest().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  std::shared_ptr<ServerCore> core_;
  Stream stream_;
  std::string remote_;
  bool tls_;
  Deadline deadline_;
  nghttp2_session* session_ = nullptr;
  // What this connection makes the server hold: heads, bodies, unsent answers. Before the
  // streams, whose intakes use it.
  Account account_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  PooledBlock rbuf_;   // while streams are open, or a read is under way
  size_t inHand_ = 0;  // streams with inHand
  std::deque<int32_t> ready_;  // streams with ready, oldest first
  std::string wbuf_;
  Clock::time_point lastActive_{};
  Clock::time_point writeStartedAt_{};
  size_t answers_ = 0;   // answer bytes submitted and not yet written to the socket
  size_t framed_ = 0;    // of answers_, handed to nghttp2's frames, not yet in a write
  bool paused_ = false;  // not read: at its most of unsent answers
  bool ticking_ = false;  // OnTick looks at the streams: none is handed over meanwhile
  bool writing_ = false;
  bool goingAway_ = false;
  bool closed_ = false;
};

template <class Stream>
void StartHttp2(const std::shared_ptr<ServerCore>& core, Stream stream, std::string remote,
                std::string initial) {
  bool tls = !std::is_same_v<Stream, asio::ip::tcp::socket>;
  auto conn = std::make_shared<Http2Conn<Stream>>(core, std::move(stream), std::move(remote), tls);
  conn->Start(std::move(initial));
}

}  // namespace velto::httpserver::internal
