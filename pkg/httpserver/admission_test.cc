// The admission rules on a simulated clock: which connection the bound on open connections
// closes, and when it refuses; the head time and its shortening near the bound; the bound on
// pending handshakes; what is counted and logged. The connections are fakes that record what
// the admission asks of them; the test plays their loops.
#include "pkg/httpserver/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/prometheus/lazy/lazy.h"
#include "pkg/prometheus/lazy/registry.h"

namespace velto::httpserver::internal {
namespace {

using namespace std::chrono_literals;

double Counter(std::string_view name) {
  for (const auto& family : lazy::GetRegistry().Collect()) {
    if (family.name == name && !family.metric.empty()) return family.metric[0].counter.value;
  }
  return 0;
}
double Shed() { return Counter("velto_http_connections_shed_total"); }
double HandshakesRefused() { return Counter("velto_http_tls_handshakes_refused_total"); }

class FakeConn final : public Conn {
 public:
  void BeginShutdown() override {}
  void ForceClose() override { ++forced; }
  void CloseIfWaiting() override { ++asked; }
  int asked = 0;
  int forced = 0;
};

class AdmissionTest : public ::testing::Test {
 protected:
  // An admission with `max` connections and `maxHandshakes` pending handshakes, logging here.
  void Make(size_t max, size_t maxHandshakes = 4) {
    adm_ = std::make_unique<Admission>(max, maxHandshakes, clock_,
                                       [this](std::string_view l) { lines_.emplace_back(l); });
  }
  // A new registered connection, waiting from now (a silent new one) unless `busy`.
  FakeConn& Open(bool busy = false) {
    conns_.push_back(std::make_shared<FakeConn>());
    FakeConn& c = *conns_.back();
    adm_->Register(&c, conns_.back());
    if (busy) {
      Admission::Busy(c);
    } else {
      adm_->Waiting(c);
    }
    clock_.Tick(1ms);  // each opens at a moment of its own
    return c;
  }
  // Plays the loop of a connection asked to close that still waits: it closes.
  void CloseAsked(FakeConn& c) {
    adm_->ClosedAtBound(&c);
    adm_->Unregister(&c);
  }
  // The connections asked to close so far, by their index.
  std::vector<size_t> Asked() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i]->asked > 0) out.push_back(i);
    }
    return out;
  }

  clock::TestClock clock_;
  std::unique_ptr<Admission> adm_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::string> lines_;
};

// Below the bound a connection opens; at it, the one that waited longest is asked to close and
// the new one opens; when every open one is busy the new one is refused, and counted.
TEST_F(AdmissionTest, NewConnectionBelowAtAndAboveTheBound) {
  struct Case {
    std::string name;
    size_t waiting, busy;
    bool admitted;
    std::vector<size_t> asked;
  } cases[] = {
      {"below, all waiting", 3, 0, true, {}},
      {"below, all busy", 0, 3, true, {}},
      {"at, all waiting", 4, 0, true, {0}},
      {"at, one waiting", 0, 3, true, {}},  // filled in below: the waiting one is the last
      {"at, all busy", 0, 4, false, {}},
      {"above (a spared one stayed), all busy", 0, 5, false, {}},
      {"above, all waiting", 5, 0, true, {0}},
  };
  cases[3].waiting = 1;
  cases[3].asked = {3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(4);
    conns_.clear();
    for (size_t i = 0; i < c.busy; ++i) Open(true);
    for (size_t i = 0; i < c.waiting; ++i) Open();
    const double shed = Shed();
    EXPECT_EQ(adm_->AdmitConnection(), c.admitted);
    EXPECT_EQ(Asked(), c.asked);
    EXPECT_EQ(Shed() - shed, c.admitted ? 0 : 1);  // the closed ones count when they close
    for (auto& conn : conns_) adm_->Unregister(conn.get());
  }
}

// The order is the time since the server last had a request of the connection in hand (or
// since it opened); bytes arriving do not renew it, a request taken in hand does. Busy
// connections are never chosen, nor one already chosen.
TEST_F(AdmissionTest, TheLongestWaitingCloseFirst) {
  Make(5);
  FakeConn& idle = Open();      // 0: kept alive, answered first
  FakeConn& head = Open();      // 1: reads a head, byte after byte
  FakeConn& body = Open();      // 2: waits for its body
  FakeConn& served = Open();    // 3: busy, then answered: newest
  FakeConn& handling = Open();  // 4: busy throughout
  Admission::Busy(served);
  Admission::Busy(handling);
  clock_.Tick(5s);
  for (int i = 0; i < 3; ++i) {
    adm_->Waiting(head);  // another byte of the head
    adm_->Waiting(body);
    clock_.Tick(1s);
  }
  adm_->Waiting(served);

  const std::vector<FakeConn*> want = {&idle, &head, &body, &served};
  for (FakeConn* next : want) {
    ASSERT_TRUE(adm_->AdmitConnection());
    ASSERT_EQ(next->asked, 1);
    for (auto& c : conns_) EXPECT_LE(c->asked, 1);  // one at a time here, none twice
    CloseAsked(*next);
    FakeConn& newcomer = Open(true);  // took its slot, now served
    (void)newcomer;
  }
  EXPECT_EQ(handling.asked, 0);
  EXPECT_FALSE(adm_->AdmitConnection());  // every open one busy now
}

// A connection asked to close that turns out busy, or has a request waiting on its socket,
// stays (Spared): it is not counted, and may be asked again while it still waits longest.
TEST_F(AdmissionTest, ASparedConnectionStaysAndIsNotCounted) {
  Make(2);
  FakeConn& pooled = Open();
  FakeConn& other = Open();
  const double shed = Shed();
  ASSERT_TRUE(adm_->AdmitConnection());
  ASSERT_EQ(pooled.asked, 1);
  // While it is chosen, the next newcomer chooses the other one.
  FakeConn& first = Open(true);
  ASSERT_TRUE(adm_->AdmitConnection());
  EXPECT_EQ(other.asked, 1);
  // Its loop found bytes waiting: spared, and read, so busy now.
  adm_->Spared(&pooled);
  Admission::Busy(pooled);
  adm_->Spared(&other);  // the other one was spared too, and still waits
  EXPECT_EQ(Shed() - shed, 0);
  ASSERT_TRUE(adm_->AdmitConnection());
  EXPECT_EQ(pooled.asked, 1);
  EXPECT_EQ(other.asked, 2);
  CloseAsked(other);
  EXPECT_EQ(Shed() - shed, 1);
  (void)first;
}

// One line per interval at most, with what was closed and refused since the last one.
TEST_F(AdmissionTest, WhatTheBoundDidIsLoggedOncePerInterval) {
  Make(1);
  FakeConn& a = Open();
  ASSERT_TRUE(adm_->AdmitConnection());
  CloseAsked(a);  // the first is logged at once
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "http: connection limit reached (1 open): since the last report, closed 1 "
            "connection waiting for bytes, the longest waiting first");
  Open(true);
  EXPECT_FALSE(adm_->AdmitConnection());
  EXPECT_FALSE(adm_->AdmitConnection());
  clock_.Tick(kAdmissionReportInterval - 2ms);  // just below the interval: still quiet
  EXPECT_FALSE(adm_->AdmitConnection());
  EXPECT_EQ(lines_.size(), 1u);
  clock_.Tick(1ms);  // at it: the next event reports all since the last line
  EXPECT_FALSE(adm_->AdmitConnection());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1],
            "http: connection limit reached (1 open): since the last report, refused 4 new "
            "connections while every open one was busy");
  clock_.Tick(kAdmissionReportInterval + 1s);  // above it
  FakeConn& b = Open();
  ASSERT_TRUE(adm_->AdmitConnection());
  EXPECT_FALSE(adm_->AdmitConnection());  // b chosen, the busy one left: refused
  CloseAsked(b);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2],
            "http: connection limit reached (1 open): since the last report, refused 1 new "
            "connection while every open one was busy");
  clock_.Tick(kAdmissionReportInterval);
  Open();
  ASSERT_TRUE(adm_->AdmitConnection());
  EXPECT_FALSE(adm_->AdmitConnection());
  CloseAsked(*conns_.back());
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[3],
            "http: connection limit reached (1 open): since the last report, closed 1 "
            "connection waiting for bytes, the longest waiting first, and refused 1 new "
            "connection while every open one was busy");
}

// A head has kRequestHeadTimeout, never more than the read time-out, and
// kRequestHeadTimeoutUnderPressure from three quarters of the bound on.
TEST_F(AdmissionTest, HeadTimeShortensNearTheBound) {
  struct Case {
    size_t open;
    std::chrono::nanoseconds readTimeout, want;
  } cases[] = {
      {0, 60s, kRequestHeadTimeout},
      {5, 60s, kRequestHeadTimeout},
      {6, 60s, kRequestHeadTimeoutUnderPressure},  // 3/4 of 8
      {7, 60s, kRequestHeadTimeoutUnderPressure},
      {8, 60s, kRequestHeadTimeoutUnderPressure},
      {5, kRequestHeadTimeout - 1ms, kRequestHeadTimeout - 1ms},
      {5, kRequestHeadTimeout, kRequestHeadTimeout},
      {5, kRequestHeadTimeout + 1ms, kRequestHeadTimeout},
      {6, kRequestHeadTimeoutUnderPressure - 1ms, kRequestHeadTimeoutUnderPressure - 1ms},
      {6, kRequestHeadTimeoutUnderPressure + 1ms, kRequestHeadTimeoutUnderPressure},
  };
  static_assert(kRequestHeadTimeoutUnderPressure < kRequestHeadTimeout);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.open) + " open, read time-out " +
                 std::to_string(c.readTimeout.count()));
    Make(8);
    conns_.clear();
    for (size_t i = 0; i < c.open; ++i) Open();
    EXPECT_EQ(adm_->HeadTimeout(c.readTimeout), c.want);
    for (auto& conn : conns_) adm_->Unregister(conn.get());
    EXPECT_EQ(adm_->HeadTimeout(60s), kRequestHeadTimeout);  // and back once they went
  }
}

// Below the bound on pending handshakes each takes a slot; at it, the oldest pending one is
// closed for the new one, and counted; an ended handshake gives its slot back.
TEST_F(AdmissionTest, PendingHandshakesBelowAtAndAboveTheBound) {
  Make(16, 2);
  FakeConn& a = Open(true);
  FakeConn& b = Open(true);
  FakeConn& c = Open(true);
  const double refused = HandshakesRefused();
  adm_->BeginHandshake(&a);
  EXPECT_EQ(adm_->PendingHandshakes(), 1u);
  adm_->BeginHandshake(&b);  // at the bound: nothing closed yet
  EXPECT_EQ(adm_->PendingHandshakes(), 2u);
  EXPECT_EQ(a.forced + b.forced, 0);
  adm_->BeginHandshake(&c);  // above: the oldest goes
  EXPECT_EQ(a.forced, 1);
  EXPECT_EQ(b.forced, 0);
  EXPECT_EQ(adm_->PendingHandshakes(), 2u);
  EXPECT_EQ(HandshakesRefused() - refused, 1);
  adm_->EndHandshake(&b);
  EXPECT_EQ(adm_->PendingHandshakes(), 1u);
  adm_->BeginHandshake(&b);  // a slot was free again
  EXPECT_EQ(c.forced, 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "http: TLS handshake limit reached (2 pending): closed 1 pending handshake since the "
            "last report, the oldest first");
  adm_->Unregister(&c);  // gives its slot back
  EXPECT_EQ(adm_->PendingHandshakes(), 1u);
}

}  // namespace
}  // namespace velto::httpserver::internal
