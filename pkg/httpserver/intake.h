// Intake: what each connection makes the server hold, charged to the request-memory budget
// (body_budget.h) and capped per connection, and the one protocol by which a request body asks
// for room, takes it, waits for it, keeps pace or lapses, and is refused. The HTTP/1.1 and
// HTTP/2 connections both call it; the rules are pure enough to be tested on a TestClock.
//
//   Account account(budget, coster);                 // one per connection
//   account.OnReset([weak](uint64_t report) { ...post "reset your heaviest request"... });
//   if (account.TakeHeld(headBytes) != Account::Take::kTaken) { ...refuse... }
//   BodyIntake body(account, announced);
//   switch (body.Cover(received, /*canWait=*/true, post)) {
//     case BodyIntake::Verdict::kCovered: ...move the bytes into the body...
//     case BodyIntake::Verdict::kWait:    ...stop reading; `post` brings the grant...
//     case BodyIntake::Verdict::kNoRoom:  ...answer 503 (RefusalLine, kNoRoomText)...
//     case BodyIntake::Verdict::kOverCap: ...refuse the newest stream...
//   }
//
// What a connection holds: the heads of its open requests (HTTP/1.1: the head bytes buffered;
// HTTP/2: every decoded name and value of every open stream), their bodies, and the answers
// not yet written to the socket. Heads and answers are charged beyond kConnFreeHeldBytes, so
// that an everyday request costs no lock and no atomic, and are capped at kMaxConnHeldBytes;
// bodies are charged from their first byte (body_share.h) and capped at
// kBodiesPerConnection bodies of the largest size.
//
// Internal. Account and BodyIntake are confined to their connection's loop, except the
// Holder, which the budget reads from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/clock/clock.h"
#include "pkg/httpserver/body_budget.h"
#include "pkg/httpserver/body_share.h"
#include "pkg/httpserver/request.h"

namespace velto::httpserver {

// Head and answer bytes a connection holds without charge to the budget: an everyday request
// and its answer fit, so they cost no lock and no atomic. The bound on open connections bounds
// what they add up to (4,096 x 16 KiB, 64 MiB, as much as the read buffers they come with).
inline constexpr int64_t kConnFreeHeldBytes = 16 * 1024;
// Beyond them, heads and answers are charged to the budget in steps of this many bytes.
inline constexpr int64_t kChargeStep = 16 * 1024;
// Head and answer bytes one connection may hold at once: a head of the largest size (1 MiB by
// default) and a full queue of HTTP/2 answers (kH2MaxBufferedAnswerBytes) fit twice over, so no
// honest client meets it. Past it an HTTP/2 connection's newest stream is refused
// (REFUSED_STREAM) and the connection stops being read until its answers drain.
inline constexpr int64_t kMaxConnHeldBytes = int64_t{4} << 20;
// Bodies of the largest size one connection's requests may hold at once (never more than half
// the budget). An HTTP/1.1 connection has one at a time; an HTTP/2 stream whose body would pass
// it is refused with RST_STREAM REFUSED_STREAM (the client may send it again later).
inline constexpr int64_t kBodiesPerConnection = 2;

namespace internal {

// The answers the server gives itself for want of room or time.
inline constexpr std::string_view kNoRoomText =
    "503 Service Unavailable: too many request bodies at once";
inline constexpr std::string_view kBodyLateText =
    "408 Request Timeout: the request body did not arrive in time";

// The log line of such an answer, one for both protocols (`who`: "http" or "http2"):
// "http: answered 503 to POST /path from ip:port: <why>".
std::string RefusalLine(std::string_view who, int status, const Request& r, std::string_view remote,
                        std::string_view why);
// The `why` of a 503: no room for `cost` bytes, after `waited` when the request waited.
std::string NoRoomWhy(int64_t cost, std::optional<std::chrono::milliseconds> waited = {});
// The `why` of a 408: `received` of `announced` body bytes (unknown without a length).
std::string LateWhy(uint64_t received, std::optional<uint64_t> announced);
// Counts an answer the server gave itself for a request it could not take (503, 408).
void CountBodyRefusal(int status);
// The line that reports overload resets, `n` since the last one (BodyBudget::Relieve).
std::string OverloadLine(const BodyBudget& budget, uint64_t n);

// One connection's account. Confined to the connection's loop; the Holder it shares with the
// budget and the charges of its requests is thread-safe.
class Account {
 public:
  enum class Take { kTaken, kOverCap, kNoRoom };

  // Registers with `budget` until destroyed; then gives back what heads and answers hold.
  Account(std::shared_ptr<BodyBudget> budget, BodyCoster coster);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // What Relieve calls (from any thread) to have the connection reset the request that holds
  // the most; it must post to the loop, and end with Relieved(). Set before anything is held.
  void OnReset(std::function<void(uint64_t report)> reset) { holder_->reset = std::move(reset); }
  void Relieved() { budget_->Relieved(holder_.get()); }

  const std::shared_ptr<BodyBudget>& budget() const { return budget_; }
  const std::shared_ptr<BodyBudget::Holder>& holder() const { return holder_; }
  const BodyCoster& coster() const { return coster_; }
  clock::Clock& clock() const { return budget_->clock(); }

  // `n` more head or answer bytes held, at most `cap` in all. kOverCap, kNoRoom: nothing taken
  // (kNoRoom: the budget was asked to relieve itself).
  [[nodiscard]] Take TakeHeld(int64_t n, int64_t cap = kMaxConnHeldBytes);
  // `n` more held whatever the cap and the room: memory that exists already (an answer).
  void ForceHeld(int64_t n);
  void GiveHeld(int64_t n);
  // Head and answer bytes held, and what of them is charged to the budget.
  int64_t held() const { return held_; }
  int64_t charged() const { return charged_; }
  // What the connection's bodies hold of the budget, their handlers' included, and the most
  // they may hold.
  int64_t Bodies() const;
  int64_t MostBodies() const;
  // `n` bytes moved (received or written), for the pace Relieve looks at.
  void Moved(uint64_t n);
  // A new wait's number: a grant that arrives for an older one, of this request or an earlier
  // one of the connection, is given back.
  uint64_t NextWait() { return ++waits_; }
  // A request of the connection begins or ends a wait for room (`beginning`: to begin a large
  // body). The budget sees the connection as waiting while any of its requests waits, as
  // HTTP/2 streams may side by side (BodyBudget::Holder::waiting, ::beginning).
  void BeginWait(bool beginning);
  void EndWait(bool beginning);

 private:
  // Brings the charge to what held_ passes kConnFreeHeldBytes by; false (nothing taken) when
  // the budget has no room and `force` is not set.
  bool Charge(bool force);

  std::shared_ptr<BodyBudget> budget_;
  BodyCoster coster_;
  std::shared_ptr<BodyBudget::Holder> holder_;
  int64_t held_ = 0;     // head and answer bytes
  int64_t charged_ = 0;  // of held_, charged to the budget (small class)
  uint64_t waits_ = 0;
  int waiting_ = 0;    // requests waiting for room
  int beginning_ = 0;  // of them, waiting to begin a large body
};

// One request body's intake: its share (body_share.h), its wait for room, its pace. Confined to
// the connection's loop; must not outlive the Account.
class BodyIntake {
 public:
  enum class Verdict {
    kCovered,  // the bytes may be held
    kWait,     // no room yet: stop reading; the grant comes through `post`
    kNoRoom,   // no room, and the body may not wait: answer 503
    kOverCap,  // the connection holds its most of bodies: refuse the stream
  };
  enum class Look { kKeepsPace, kLapsed };

  BodyIntake() = default;
  // `announced`: the body's length when the request says it.
  BodyIntake(Account& account, std::optional<uint64_t> announced)
      : account_(&account), share_(account.coster(), announced) {}

  // Makes the share cover `received` body bytes. A body that may wait (`canWait`: it can stop
  // being read) and has not lapsed queues for room: `post(f)` must run `f` on the loop, where
  // f calls `resume` once the room is taken; both are copied only then.
  template <class Post, class Resume>
  Verdict Cover(uint64_t received, bool canWait, Post&& post, Resume&& resume) {
    received_ = received;
    std::optional<BodyShare::Need> need = share_.Needed(received, *account_->budget());
    if (!need) return Verdict::kCovered;
    const Verdict v = TryNow(*need, canWait);
    if (v != Verdict::kWait) return v;
    const uint64_t gen = account_->NextWait();
    Queue(*need, gen, [this, gen, n = *need, post, resume] {
      post([this, gen, n, resume] {
        if (Granted(gen, n)) resume();
      });
    });
    return Verdict::kWait;
  }
  // Leaves the budget's queue. A grant already under way is given back when it arrives.
  void StopWaiting();
  // Lets go of the body (its charge given back), ready for the next request's: a grant still
  // on its way finds the account to give itself back to.
  void Clear() {
    StopWaiting();
    share_ = BodyShare();
    cost_ = 0;
    order_ = 0;
  }
  // The look every kBodyPaceCheck at a body `received` bytes long: one behind pace while room
  // is short lapses. A body that waits for room and holds some asks the budget to relieve
  // itself (Relieve), which may reset this very connection.
  Look Pace(uint64_t received);

  bool waiting() const { return waiting_; }
  // The cost of the last need that waited or was refused, and when the wait began.
  int64_t cost() const { return cost_; }
  std::chrono::milliseconds Waited() const;
  BodyShare& share() { return share_; }
  // Gives `body` the capacity the share sets aside (BodyShare::SetAside), so that a large body
  // grows in place: grown step by step, each step copied it and left the one before free in
  // the allocator's pages, which a server reading many large bodies held beside what it
  // charged. A body that lapsed gives back what it set aside beyond its bytes:
  // the allocator may have served it from pages in use before, which it would keep resident
  // for a client that no longer sends.
  void SetAside(std::string& body) const {
    const uint64_t room = share_.SetAside();
    if (body.capacity() < room) {
      body.reserve(static_cast<size_t>(room));
    } else if (share_.lapsed() && body.capacity() - body.size() > kBodyReadAheadBytes) {
      body.shrink_to_fit();
    }
  }
  // The charge, handed to the request at dispatch (Detach()ed: its handler holds it now); the
  // intake holds nothing after.
  BodyCharge TakeCharge() {
    BodyCharge charge = std::move(share_.charge());
    charge.Detach();
    return charge;
  }

 private:
  // Takes `need` at once when it fits: kCovered; else kNoRoom, kOverCap, or kWait when the
  // body may queue for it (Queue).
  Verdict TryNow(const BodyShare::Need& need, bool canWait);
  void Queue(const BodyShare::Need& need, uint64_t gen, std::function<void()> granted);
  // A grant for wait `gen` arrived on the loop: true when it is this wait's, and taken.
  bool Granted(uint64_t gen, const BodyShare::Need& need);

  Account* account_ = nullptr;
  BodyShare share_;
  bool waiting_ = false;
  uint64_t ticket_ = 0;   // in the budget's queue, while waiting_
  uint64_t waitGen_ = 0;  // tells a grant for this wait from one given up (Account::NextWait)
  int64_t cost_ = 0;
  int64_t release_ = 0;     // of the small class, given back by the grant of the wait
  uint64_t order_ = 0;      // the body's place in the queues (BodyBudget::NextOrder)
  bool beginning_ = false;  // the wait is one to begin a large body (a claim)
  clock::Time waitedFrom_{};
  uint64_t received_ = 0;  // as of the last Cover
};

}  // namespace internal
}  // namespace velto::httpserver
