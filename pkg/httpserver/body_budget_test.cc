// The body budget: its queue, and requests that wait for it, over real loopback sockets.
#include "pkg/httpserver/body_budget.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/basetest/basetest.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/httpserver/server.h"
#include "pkg/prometheus/lazy/registry.h"

namespace velto::httpserver {
namespace {

using basetest::Eventually;
using httpservertest::RawClient;
using httpservertest::TestServer;
using namespace std::chrono_literals;

// A budget of 800: large bodies may take 700 of it, the last 100 is for small ones.
constexpr BodyClass kSmall = BodyClass::kSmall;
constexpr BodyClass kLarge = BodyClass::kLarge;

TEST(BodyBudgetTest, QueueIsServedInOrderAndNobodyJumpsIt) {
  BodyBudget b(800);
  std::vector<std::string> granted;
  auto note = [&](std::string who) { return [&granted, who] { granted.push_back(who); }; };

  ASSERT_TRUE(b.TryTake(420, kLarge));
  EXPECT_FALSE(b.TryTake(350, kLarge));
  uint64_t first = b.Wait(350, kLarge, note("first"));
  // Room for 280 remains, but a large request waits already: the next queues behind it.
  EXPECT_FALSE(b.TryTake(70, kLarge));
  uint64_t second = b.Wait(210, kLarge, note("second"));
  uint64_t third = b.Wait(280, kLarge, note("third"));
  EXPECT_EQ(b.Waiting(), 3u);
  EXPECT_TRUE(granted.empty());
  EXPECT_TRUE(b.Contended());

  b.Give(420, kLarge);  // 350 + 210 fit in 700, 280 more does not
  EXPECT_EQ(granted, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(b.Held(), 560);
  EXPECT_FALSE(b.Cancel(first));  // granted: the caller owns its bytes
  EXPECT_TRUE(b.Cancel(third));   // still waiting: never granted
  EXPECT_FALSE(b.Contended());
  b.Give(350, kLarge);
  b.Give(210, kLarge);
  EXPECT_EQ(granted.size(), 2u);
  EXPECT_EQ(b.Held(), 0);
  EXPECT_EQ(b.Waiting(), 0u);
  (void)second;
}

TEST(BodyBudgetTest, LeavingTheHeadOfTheQueueLetsTheNextIn) {
  BodyBudget b(800);
  int granted = 0;
  ASSERT_TRUE(b.TryTake(400, kLarge));
  uint64_t big = b.Wait(600, kLarge, [&] { ++granted; });
  b.Wait(250, kLarge, [&] { ++granted; });
  EXPECT_EQ(granted, 0);
  EXPECT_TRUE(b.Cancel(big));
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(b.Held(), 650);
}

TEST(BodyBudgetTest, AShareLargerThanItsClassMayTakeIsCutToThat) {
  BodyBudget b(800);
  EXPECT_EQ(b.SmallShare(), 100);
  EXPECT_EQ(b.Fit(1000, kLarge), 700);
  EXPECT_EQ(b.Fit(1000, kSmall), 800);
  EXPECT_EQ(b.Fit(-5, kLarge), 0);
  ASSERT_TRUE(b.TryTake(1000, kLarge));
  EXPECT_EQ(b.Held(), 700);
  bool granted = false;
  b.Wait(1 << 30, kLarge, [&] { granted = true; });
  b.Give(700, kLarge);
  EXPECT_TRUE(granted);
  EXPECT_EQ(b.Held(), 700);
}

// However many large bodies hold or wait, small ones find the share kept for them, and do not
// queue behind the large ones.
TEST(BodyBudgetTest, SmallBodiesHaveAShareLargeOnesCannotTake) {
  BodyBudget b(800);
  ASSERT_TRUE(b.TryTake(700, kLarge));
  EXPECT_FALSE(b.TryTake(1, kLarge));
  bool largeGranted = false;
  uint64_t large = b.Wait(300, kLarge, [&] { largeGranted = true; });
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.TryTake(25, kSmall)) << i;
  // The small share is full; the next small body waits in a queue of its own and comes first.
  EXPECT_FALSE(b.TryTake(25, kSmall));
  bool smallGranted = false;
  b.Wait(25, kSmall, [&] { smallGranted = true; });
  b.Give(25, kSmall);
  EXPECT_TRUE(smallGranted);
  EXPECT_FALSE(largeGranted);
  EXPECT_EQ(b.Held(kSmall), 100);
  b.Give(700, kLarge);
  EXPECT_TRUE(largeGranted);
  EXPECT_FALSE(b.Cancel(large));
  EXPECT_EQ(b.Held(), 400);
}

// A body that outgrows the small class gives its small share back in the same step as it
// takes the large one: it never waits on room it holds itself.
TEST(BodyBudgetTest, OutgrowingTheSmallClassSwapsTheShares) {
  BodyBudget b(800);
  ASSERT_TRUE(b.TryTake(100, kSmall));
  ASSERT_TRUE(b.TryTake(100, kSmall));
  ASSERT_TRUE(b.TryTake(500, kLarge));
  // 200 more of the large class would pass the capacity if the first small 100 stayed held.
  EXPECT_FALSE(b.TryTake(200, kLarge));
  EXPECT_TRUE(b.TryTake(200, kLarge, /*release=*/100));
  EXPECT_EQ(b.Held(kSmall), 100);
  EXPECT_EQ(b.Held(kLarge), 700);

  b.Give(300, kLarge);
  ASSERT_TRUE(b.TryTake(100, kSmall));
  ASSERT_TRUE(b.TryTake(100, kSmall));  // 300 small, 400 large
  bool granted = false;
  b.Wait(300, kLarge, [&] { granted = true; }, /*release=*/100);
  EXPECT_FALSE(granted);
  b.Give(100, kSmall);  // 200 small, less the 100 released, and 700 large: 800
  EXPECT_TRUE(granted);
  EXPECT_EQ(b.Held(kSmall), 100);
  EXPECT_EQ(b.Held(kLarge), 700);
}

// A large body begins when its claim on room for all of it fits with the others' under the
// high-water mark (700 here): below, at and above it. A body under way goes before one
// waiting to begin, which begins when a claim goes back.
TEST(BodyBudgetTest, LargeBodiesBeginWhenTheirClaimFits) {
  BodyBudget b(800);
  ASSERT_TRUE(b.TryTake(100, kLarge, 0, /*claim=*/600));
  EXPECT_EQ(b.Claimed(), 600);
  EXPECT_EQ(b.Held(), 100);  // a claim is no memory held
  EXPECT_FALSE(b.TryTake(10, kLarge, 0, 101));  // 701: past the mark
  bool begun = false;
  b.Wait(10, kLarge, [&] { begun = true; }, 0, 0, 101);
  EXPECT_TRUE(b.TryTake(100, kLarge));  // under way: not behind the one waiting to begin
  EXPECT_FALSE(begun);
  b.Unclaim(600);  // the first is whole
  EXPECT_TRUE(begun);
  EXPECT_EQ(b.Claimed(), 101);
  EXPECT_TRUE(b.TryTake(1, kLarge, 0, 599));  // 700: at the mark
  EXPECT_FALSE(b.TryTake(1, kLarge, 0, 1));   // 701
  EXPECT_EQ(b.Held(), 211);
}

TEST(BodyBudgetTest, AClaimLastsUntilTheRequestIsOverNotUntilItsBodyIsWhole) {
  // The body and its document are held while the handler works on them: the next large body
  // begins when they are gone, not when the body came whole.
  auto b = std::make_shared<BodyBudget>(800);
  BodyCharge charge;
  ASSERT_TRUE(b->TryTake(100, kLarge, 0, /*claim=*/600));
  charge.Add(b, 100, kLarge);
  charge.AddClaim(600);
  charge.Detach();  // whole, and handed to its handler
  EXPECT_EQ(b->Claimed(), 600);
  bool begun = false;
  b->Wait(10, kLarge, [&] { begun = true; }, 0, 0, /*claim=*/200);
  EXPECT_FALSE(begun);
  charge.Reset();  // the request is over
  EXPECT_TRUE(begun);
  EXPECT_EQ(b->Claimed(), 200);
  EXPECT_EQ(b->Held(), 10);
}

TEST(BodyBudgetTest, ARefusalCountsAsContentionForAWhile) {
  BodyBudget b(800);
  EXPECT_FALSE(b.Contended());
  b.NoteRefusal();
  EXPECT_TRUE(b.Contended());
}

// The value of one series of the body-refusal counter, 0 when it has not shown up yet.
double Refusals(std::string_view status) {
  std::string text = lazy::GetRegistry().Text();
  std::string series = "velto_http_body_refusals_total{status=\"" + std::string(status) + "\"} ";
  size_t at = text.find(series);
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size()));
}

std::string Post(size_t bytes, std::string_view extra = "") {
  return "POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(bytes) + "\r\n" +
         std::string(extra) + "\r\n";
}

// A server whose /hold handler waits for the test to open its gate, under a budget of
// 100 KiB charged one byte a body byte.
class BudgetedServerTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBudget = 100 * 1024;
  static constexpr size_t kBody = 80 * 1024;  // one fits, two do not

  void SetUp() override {
    mux_.Handle("POST /hold", [this](ResponseWriter& w, Request& r) {
      ++started_;
      gateOpen_.wait();
      std::string body;
      Error err = r.Body().ReadAll(body);
      w.WriteHeader(err ? 400 : 200);
      (void)w.Write(std::to_string(body.size()));
    });
    mux_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      std::string body;
      Error err = r.Body().ReadAll(body);
      w.WriteHeader(err ? 413 : 200);
      (void)w.Write(std::to_string(body.size()));
    });
  }
  Config config() {
    Config c;
    c.MaxBodyBytes = 1 << 20;
    c.IOThreads = 2;
    c.MinWorkers = 4;
    c.ReadTimeout = 2s;
    c.Budget = budget_;
    c.ErrorLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    return c;
  }
  void OpenGate() { gate_.set_value(); }
  static double OverloadResets() {
    std::string text = lazy::GetRegistry().Text();
    const std::string series = "\nvelto_http_overload_resets_total ";
    size_t at = text.find(series);
    return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size()));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(kBudget);
  ServeMux mux_;
  std::promise<void> gate_;
  std::shared_future<void> gateOpen_ = gate_.get_future().share();
  std::atomic<int> started_{0};
  std::mutex mu_;
  std::vector<std::string> log_;
};

// A POST to /echo announcing `bytes` and sending `sent` of them (all by default).
std::string Echo(size_t bytes, size_t sent = SIZE_MAX) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(bytes) +
         "\r\n\r\n" + std::string(std::min(bytes, sent), 'e');
}

// The status line and the body of an answer.
std::pair<std::string, std::string> Answer(const std::string& got) {
  size_t eol = got.find("\r\n"), end = got.find("\r\n\r\n");
  if (eol == std::string::npos || end == std::string::npos) return {got, ""};
  return {got.substr(0, eol), got.substr(end + 4)};
}

TEST_F(BudgetedServerTest, ASecondLargeBodyWaitsUnreadAndProceedsWhenTheFirstIsDone) {
  TestServer ts(config(), mux_);
  RawClient a(ts.port());
  a.Send(Post(kBody) + std::string(kBody, 'a'));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  EXPECT_EQ(budget_->Held(), static_cast<int64_t>(kBody));

  // "100 Continue" comes at once: the server pays for a body as it arrives, and stops reading
  // it while there is no room.
  RawClient b(ts.port());
  b.Send(Post(kBody, "Expect: 100-continue\r\n"));
  EXPECT_EQ(b.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  b.Send(std::string(kBody, 'b'));
  ASSERT_TRUE(Eventually([&] { return budget_->Waiting() == 1; }));
  EXPECT_EQ(budget_->Held(), static_cast<int64_t>(kBody));
  EXPECT_EQ(started_, 1);

  OpenGate();
  EXPECT_NE(a.ReadResponse().find("\r\n\r\n" + std::to_string(kBody)), std::string::npos);
  std::string got = b.ReadResponse();
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\n" + std::to_string(kBody)), std::string::npos) << got;
  EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
}

// Heads that announce bodies which never come cost the budget nothing: a body that does come
// is taken at once.
TEST_F(BudgetedServerTest, HeadsThatAnnounceBodiesHoldNothing) {
  TestServer ts(config(), mux_);
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < 5; ++i) {
    heads.push_back(std::make_unique<RawClient>(ts.port()));
    heads.back()->Send(Post(kBody, "Expect: 100-continue\r\n"));
    // The server has read the head and waits for the body.
    EXPECT_EQ(heads.back()->ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  EXPECT_EQ(budget_->Held(), 0);
  RawClient c(ts.port());
  c.Send(Echo(kBody));
  EXPECT_EQ(Answer(c.ReadResponse()), std::make_pair(std::string("HTTP/1.1 200 OK"),
                                                     std::to_string(kBody)));
  EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
}

// Large bodies that fill the budget, held and waiting, do not keep a small request waiting.
TEST_F(BudgetedServerTest, SmallBodiesPassWhileLargeOnesFillTheBudget) {
  TestServer ts(config(), mux_);
  RawClient a(ts.port());
  a.Send(Post(kBody) + std::string(kBody, 'a'));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  RawClient b(ts.port());
  b.Send(Echo(kBody));
  ASSERT_TRUE(Eventually([&] { return budget_->Waiting() == 1; }));

  for (size_t bytes : {size_t{30}, size_t{4096}}) {
    RawClient c(ts.port());
    c.Send(Echo(bytes));
    EXPECT_EQ(Answer(c.ReadResponse()),
              std::make_pair(std::string("HTTP/1.1 200 OK"), std::to_string(bytes)));
  }
  EXPECT_EQ(budget_->Waiting(), 1u);

  OpenGate();
  EXPECT_EQ(a.ReadResponse().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(Answer(b.ReadResponse()).second, std::to_string(kBody));
  EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
}

// Chunked bodies that each outgrow the small class, and together the budget many times over,
// never wait for each other to their time-out: a large body begins when its claim fits, so the
// oldest are read through; bodies that hold part and wait for more are reset past the
// high-water mark (503, "Retry-After"), the youngest first.
TEST_F(BudgetedServerTest, ChunkedBodiesThatOutgrowTheBudgetTogetherAreReadOrReset) {
  Config cfg = config();
  cfg.ReadTimeout = 30s;
  TestServer ts(cfg, mux_);
  const size_t kChunked = 150 * 1024;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      RawClient c(ts.port());
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t sent = 0; sent < kChunked; sent += 10 * 1024) {
        c.Send("2800\r\n" + std::string(10 * 1024, 'c') + "\r\n");
      }
      c.Send("0\r\n\r\n");
      return c.ReadResponse(60000);
    }));
  }
  int read = 0, reset = 0;
  for (auto& a : answers) {
    std::string got = a.get();
    if (Answer(got).first == "HTTP/1.1 200 OK") {
      EXPECT_EQ(Answer(got).second, std::to_string(kChunked));
      ++read;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
      ++reset;
    }
  }
  // Each body alone outgrows this budget; how many are read whole is the machine's speed (the
  // program's test with the real budget holds it to as many as fit at once).
  EXPECT_EQ(read + reset, 6);
  // Every 503 is logged; none of them waited to its read time-out.
  int logged = 0;
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find(" ms"), std::string::npos) << line;
    if (line.find("answered 503 to POST /echo") != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, reset);
  EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
}

// A body holds what arrived and as much again, never what it announced: a head announcing a
// body and sending one byte of it holds two bytes, in the class its announced length puts it
// in, and others are read beside it.
TEST_F(BudgetedServerTest, ABodyHoldsWhatArrivedNotWhatItAnnounced) {
  Config cfg = config();
  cfg.ReadTimeout = 20s;
  TestServer ts(cfg, mux_);
  struct Case {
    size_t announced;
    BodyClass cls;
    int64_t heldAfter;  // once the other body was read
  } cases[] = {{kSmallBodyBytes, kSmall, 2},
               // A large body claims room for all of it (not memory): the other large one
               // begins when this one, behind pace while it waits, lapses to the byte it sent.
               {kSmallBodyBytes + 1, kLarge, 1},
               {kBody, kLarge, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    RawClient slow(ts.port());
    slow.Send(Echo(c.announced, 1));
    ASSERT_TRUE(Eventually([&] { return budget_->Held() == 2; }));
    EXPECT_EQ(budget_->Held(c.cls), 2);

    RawClient b(ts.port());
    b.Send(Echo(kBody));
    EXPECT_EQ(Answer(b.ReadResponse(20000)),
              std::make_pair(std::string("HTTP/1.1 200 OK"), std::to_string(kBody)));
    ASSERT_TRUE(Eventually([&] { return budget_->Held() == c.heldAfter; }));
    EXPECT_EQ(budget_->Claimed(), c.cls == kLarge && c.heldAfter == 2 ? 1 : 0);

    slow.Send(std::string(c.announced - 1, 's'));
    EXPECT_EQ(Answer(slow.ReadResponse(20000)),
              std::make_pair(std::string("HTTP/1.1 200 OK"), std::to_string(c.announced)));
    EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
  }
}

// A body that keeps pace for a while and then stalls, while another waits for room, is the one
// that pays: it is reset (503), and the one that waited is read whole. The waiting body's own
// look at the pace is what asks for the reset, once a second.
TEST_F(BudgetedServerTest, ABodyThatKeepsPaceThenStallsWhileAnotherWaitsIsReset) {
  budget_ = std::make_shared<BodyBudget>(4 << 20);  // large bodies may take 3.5 MiB
  Config cfg = config();
  cfg.MaxBodyBytes = 4 << 20;
  cfg.ReadTimeout = 60s;
  TestServer ts(cfg, mux_);
  const double resets = OverloadResets();
  constexpr size_t kBig = 3 << 20;
  RawClient slow(ts.port());
  slow.Send(Echo(kBig, 0));
  // Ahead of the pace (256 KiB/s) for about two and a half seconds, then nothing more.
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 2500ms) {
    slow.Send(std::string(32 * 1024, 's'));
    sent += 32 * 1024;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(Eventually([&] { return budget_->Held() >= static_cast<int64_t>(sent); }));

  RawClient waiter(ts.port());
  waiter.Send(Echo(kBig));
  ASSERT_TRUE(Eventually([&] { return budget_->Waiting() == 1; }));
  std::string got = slow.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
  EXPECT_EQ(Answer(waiter.ReadResponse(60000)),
            std::make_pair(std::string("HTTP/1.1 200 OK"), std::to_string(kBig)));
  EXPECT_EQ(OverloadResets(), resets + 1);
  // One line for the overload, one for the answer (every 503 is counted and logged).
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("http: request memory past its high-water mark ("), std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find("http: answered 503 to POST /echo from 127.0.0.1:"), std::string::npos)
      << log[1];
  EXPECT_NE(log[1].find(": no room in the body budget: reset holding "), std::string::npos)
      << log[1];
  EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
}

TEST_F(BudgetedServerTest, AChunkedBodyThatOutgrowsItsShareWaitsMidBody) {
  // 80 KiB held by the first request; the chunked one gets its first 64 KiB share at once, and
  // waits when it needs more than the 20 KiB left.
  auto budget = std::make_shared<BodyBudget>(kBudget + 64 * 1024);
  budget_ = budget;
  TestServer ts(config(), mux_);
  RawClient a(ts.port());
  a.Send(Post(kBody) + std::string(kBody, 'a'));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));

  const size_t kChunked = 150 * 1024;
  RawClient b(ts.port());
  b.Send("POST /hold HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (size_t sent = 0; sent < kChunked; sent += 10 * 1024) {
    b.Send("2800\r\n" + std::string(10 * 1024, 'b') + "\r\n");
  }
  b.Send("0\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));
  EXPECT_EQ(started_, 1);

  OpenGate();
  EXPECT_EQ(a.ReadResponse().rfind("HTTP/1.1 200", 0), 0u);
  std::string got = b.ReadResponse();
  EXPECT_NE(got.find("\r\n\r\n" + std::to_string(kChunked)), std::string::npos) << got;
  EXPECT_TRUE(Eventually([&] { return budget->Held() == 0; }));
}

TEST_F(BudgetedServerTest, AWaitThatOutlastsTheReadTimeOutIsAnswered503) {
  Config cfg = config();
  cfg.ReadTimeout = 500ms;
  TestServer ts(cfg, mux_);
  const double before = Refusals("503");
  RawClient a(ts.port());
  a.Send(Post(kBody) + std::string(kBody, 'a'));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));

  RawClient b(ts.port());
  b.Send(Post(kBody) + std::string(16 * 1024, 'b'));  // the client has begun its body
  std::string got = b.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(budget_->Waiting(), 0u);
  EXPECT_EQ(Refusals("503"), before + 1);
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("answered 503 to POST /hold from 127.0.0.1:"), std::string::npos) << log[0];
  // What arrived and its read-ahead: how much depends on how the body came in reads.
  EXPECT_NE(log[0].find("no room in the body budget for "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(" bytes after "), std::string::npos) << log[0];

  OpenGate();
  EXPECT_EQ(a.ReadResponse().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(started_, 1);
  EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
}

TEST_F(BudgetedServerTest, ABodyThatDoesNotArriveInTimeIsAnswered408AndGivesItsShareBack) {
  Config cfg = config();
  cfg.ReadTimeout = 500ms;
  TestServer ts(cfg, mux_);
  const double before = Refusals("408");
  for (std::string_view framing : {"Content-Length: 100\r\n", "Transfer-Encoding: chunked\r\n"}) {
    RawClient c(ts.port());
    c.Send("POST /hold HTTP/1.1\r\nHost: t\r\n" + std::string(framing) + "\r\n");
    c.Send(framing.front() == 'C' ? "0123456789" : "a\r\n0123456789\r\n");
    ASSERT_TRUE(Eventually([&] { return budget_->Held() > 0; }));
    std::string got = c.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << framing << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; })) << framing;
  }
  EXPECT_EQ(Refusals("408"), before + 2);
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("body not received in time (10 of 100 bytes)"), std::string::npos)
      << log[0];
  EXPECT_EQ(started_, 0);
}

size_t CollectBody(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}
size_t CollectHeader(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// An HTTP/2 stream waits for room as an HTTP/1.1 body does, but what its window lets its client
// send meanwhile must be kept: when the budget has no room even for that, it is answered 503
// at once.
TEST_F(BudgetedServerTest, Http2StreamWithoutRoomEvenForWhatItsWindowSendsIsAnswered503) {
  Config cfg = config();
  cfg.EnableH2C = true;
  TestServer ts(cfg, mux_);
  RawClient a(ts.port());
  a.Send(Post(kBody) + std::string(kBody, 'a'));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  const double before = Refusals("503");

  auto post = [&] {
    std::string body(kBody, 'b'), got, header;
    long status = 0;
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(ts.port()) + "/hold";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &header);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return std::make_tuple(code, status, header, got);
  };
  auto [code, status, header, got] = post();
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(status, 503);
  EXPECT_NE(header.find("retry-after: 1\r\n"), std::string::npos) << header;
  EXPECT_EQ(Refusals("503"), before + 1);
  EXPECT_EQ(started_, 1);

  OpenGate();
  EXPECT_EQ(a.ReadResponse().rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
  std::tie(code, status, header, got) = post();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, std::to_string(kBody));
  EXPECT_TRUE(Eventually([&] { return budget_->Held() == 0; }));
}

}  // namespace
}  // namespace velto::httpserver
