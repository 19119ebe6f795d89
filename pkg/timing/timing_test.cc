/*
 * Checks timing entries at two levels: as plain values, against tables of exact error and header
 * texts, and end to end, through a real server on a loopback port whose raw response is searched
 * for the header lines. The server runs on a second thread while the test thread acts as client,
 * so the order is fixed: listen, serve, send, read to the end, cancel, then collect the server's
 * result.
 */
#include "pkg/timing/timing.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/zen/server.h"

namespace velto::timing {
namespace {

using std::chrono::nanoseconds;

TEST(Timing, Validate) {
  struct Case {
    Entry entry;
    std::string_view error;  // empty: valid
  };
  const nanoseconds d(5);
  // A tab is both whitespace and non-printable, so its expected text also fixes that the
  // whitespace rule is tested first. "a:b" passes while ":x" fails: a colon is allowed, but not as
  // the first character.
  for (const Case& c : {
           Case{{"a:b", {}, d}, ""},
           Case{{"_x", {{"k", "ok!"}}, d}, ""},
           Case{{"", {}, d}, "entry name is empty"},
           Case{{"9lives", {}, d}, "invalid entry name"},
           Case{{":x", {}, d}, "invalid entry name"},
           Case{{"a-b", {}, d}, "invalid entry name"},
           Case{{"x", {}, nanoseconds(-1)}, "duration must be non-negative"},
           Case{{"x", {{"", "v"}}, d}, "label key is empty"},
           Case{{"x", {{"1k", "v"}}, d}, "invalid label key"},
           Case{{"x", {{"k", ""}}, d}, "label value is empty"},
           Case{{"x", {{"k", "a b"}}, d}, "label value contains whitespace"},
           Case{{"x", {{"k", "a\tb"}}, d}, "label value contains whitespace"},
           Case{{"x", {{"k", "a,b"}}, d}, "label value contains invalid character"},
           Case{{"x", {{"k", "a=b"}}, d}, "label value contains invalid character"},
           Case{{"x", {{"k", "{"}}, d}, "label value contains invalid character"},
           Case{{"x", {{"k", "}"}}, d}, "label value contains invalid character"},
           Case{{"x", {{"k", "caf\xc3\xa9"}}, d}, "label value contains non-printable character"},
           Case{{"x", {{"k", "a\x7f"}}, d}, "label value contains non-printable character"},
       }) {
    Error err = c.entry.Validate();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.entry.Name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.entry.Name;
    }
  }
}

TEST(Timing, HeaderForm) {
  // The attributes are given as b, a and come out as a, b because the map orders them by key.
  EXPECT_EQ((Entry{"lookup", {{"b", "2"}, {"a", "1"}}, nanoseconds(1'500'000)}.String()),
            "lookup{a=1,b=2}=1.5ms");
  struct Case {
    int64_t ns;
    std::string_view text;
  };
  // The values sit on both sides of the unit limits: 999'999'999 ns is one short of a second and
  // stays in ms, while 1'000'000'000 becomes "1s". Seconds are the largest unit, so 90'000'000'000
  // ns reads "90s", not minutes.
  for (const Case& c :
       {Case{2'000'000'000, "db=2s"}, Case{1'234'567, "db=1.234567ms"}, Case{1'500, "db=1.5us"},
        Case{999, "db=999ns"}, Case{1'000'000'000, "db=1s"}, Case{999'999'999, "db=999.999999ms"},
        Case{0, "db=0ns"}, Case{90'000'000'000, "db=90s"}, Case{1'000, "db=1us"},
        Case{1'000'001, "db=1.000001ms"}}) {
    EXPECT_EQ((Entry{"db", {}, nanoseconds(c.ns)}.String()), c.text);
  }
}

TEST(Timing, RecordAddsOneHeaderValuePerValidEntryWhileTheAnswerIsOpen) {
  Record(Context(), Entry{"nosession", {}, nanoseconds(1)});  // no session: nothing happens

  auto srv = std::move(*zen::Server::New(zen::Config{}));
  srv->RegisterRoute({}, zen::NewRoute("GET", "/t", [](const Context& ctx, zen::Session& s) {
                       Record(ctx, Entry{"cache", {{"hit", "fresh"}}, nanoseconds(1'500'000)});
                       Record(ctx, Entry{"9bad", {}, nanoseconds(1)});  // dropped
                       Record(ctx, Entry{"db", {}, nanoseconds(2'000'000'000)});
                       // The result is kept rather than returned at once, so that one more Record
                       // can run after the answer went out.
                       Error err = s.Plain(200, "ok");
                       Record(ctx, Entry{"late", {}, nanoseconds(1)});  // after the status
                       return err;
                     }));
  auto [ctx, cancel] = WithCancel(Context());
  // Port 0 lets the system choose a free port. It is read before the listener is moved away.
  auto ln = zen::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const int port = ln->Port();
  // The task holds `srv` by reference; `done` is declared later, so it is destroyed first and its
  // destructor waits for the task. The lambda is mutable because it moves the listener on.
  auto done = std::async(std::launch::async, [&srv, ctx = ctx, l = std::move(*ln)]() mutable {
    return srv->Serve(ctx, std::move(l));
  });
  httpservertest::RawClient c(port);
  c.Send("GET /t HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string got = c.ReadAll();
  // One search text spans both lines, so it also proves their order and that nothing was sent
  // between them.
  EXPECT_NE(got.find("X-Velto-Timing: cache{hit=fresh}=1.5ms\r\nX-Velto-Timing: db=2s\r\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("9bad"), std::string::npos);
  EXPECT_EQ(got.find("late"), std::string::npos) << got;
  // Must precede done.get(), which blocks until Serve returns.
  cancel();
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace velto::timing
