/*
 * Tests level parsing and the process logger from the log call to the text line or the recorded
 * copy. The ProcessLogger fixture resets the global logger around each test and captures its lines
 * in `out`, so tests share the process state but not each other's chain. Tests that need another
 * level reset again with the same writer. Log calls come first, then Take empties the captured
 * lines for checking.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "pkg/logger/test_support.h"

namespace velto::logger {
namespace {

TEST(Level, Parse) {
  struct Case {
    const char* in;
    Level want;
  };
  // Case and surrounding blanks do not matter, and an unknown word such as "trace" or "fatal"
  // falls back to info rather than failing.
  const Case cases[] = {
      {"debug", Level::kDebug},     {"DEBUG", Level::kDebug}, {"info", Level::kInfo},
      {" WARNING ", Level::kWarn},  {"warn", Level::kWarn},   {"Error", Level::kError},
      {"\terror\n", Level::kError}, {"trace", Level::kInfo},  {"", Level::kInfo},
      {"fatal", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << "'" << c.in << "'";
}

TEST(Level, FromEnvironment) {
  ::setenv("VELTO_LOG_LEVEL", " Warning ", 1);
  EXPECT_EQ(LevelFromEnv(), Level::kWarn);
  ::unsetenv("VELTO_LOG_LEVEL");
  EXPECT_EQ(LevelFromEnv(), Level::kInfo);
}

class ProcessLogger : public ::testing::Test {
 protected:
  void SetUp() override { testonly::Reset(NewTextHandler(Level::kInfo, out.Writer())); }
  // The installed writer holds a pointer to `out`, so the chain must be replaced before the
  // fixture is destroyed.
  void TearDown() override { testonly::Reset(); }
  Lines out;
};

TEST_F(ProcessLogger, LevelFunctionsWriteTextLinesWithTheCallersSource) {
  // Must stay directly above the Info call: `line` is the number of that call, and Warn is
  // expected at `line + 2`. Adding a line between them breaks the source checks below.
  const int line = __LINE__ + 1;
  Info("server listening", "addr", "127.0.0.1", "port", 7070);
  Debug("below the level");
  Warn("careful", Attr{"n", 1});
  Error("failed", "error", errors::New("boom"));
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("time=")) << lines[0];
  EXPECT_NE(
      lines[0].find(" level=INFO source=" + std::string(__FILE__) + ":" + std::to_string(line) +
                    " msg=\"server listening\" addr=127.0.0.1 port=7070"),
      std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("level=WARN source=" + std::string(__FILE__) + ":" +
                                 std::to_string(line + 2) + " msg=careful n=1"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("msg=failed error=boom")) << lines[2];
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
}

// Converts to text only when a record is really built.
struct Expensive {
  // Points to a counter outside the object, so copies made while forwarding still count in one
  // place.
  int* conversions;
  operator std::string() const {
    ++*conversions;
    return "formatted";
  }
};

TEST_F(ProcessLogger, DisabledCallDoesNotFormatItsArguments) {
  testonly::Reset(NewTextHandler(Level::kError, out.Writer()));
  int conversions = 0;
  // The level check in Log returns before Attrs runs, so the conversion operator is not reached.
  Info("dropped", "v", Expensive{&conversions});
  Warn("dropped too", "v", Expensive{&conversions});
  EXPECT_EQ(conversions, 0);
  Error("kept", "v", Expensive{&conversions});
  EXPECT_EQ(conversions, 1);
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("msg=kept v=formatted")) << lines[0];
}

TEST_F(ProcessLogger, LayeredErrorAttributesGainStepsAndLocation) {
  velto::Error err =
      fault::Wrap(fault::New("root", fault::Public("Sorry.")), fault::Internal("loading"));
  auto steps = fault::Flatten(err);
  // Steps run from the innermost error outwards: "root", then one with an empty message, then
  // "loading". The line's error.location is that of the last step.
  ASSERT_EQ(steps.size(), 3u);
  Error("load failed", "error", err, "again", fault::New("second"));
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(HasField(lines[0], "error=\"loading: root\"")) << lines[0];
  EXPECT_NE(lines[0].find(" error.steps=\"[{Message:root Location:" + steps[0].Location +
                          "} {Message: Location:" + steps[1].Location +
                          "} {Message:loading Location:" + steps[2].Location + "}]\""),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" error.location=" + steps[2].Location)) << lines[0];
  // `again` is a layered error too, but equal first and last positions prove that error.steps was
  // written once.
  EXPECT_EQ(lines[0].find("error.steps"), lines[0].rfind("error.steps")) << "only the first";
}

TEST_F(ProcessLogger, BaseAttrsReachOnlyHandlersPresentAtTheTime) {
  AddBaseAttrs(Group("instance", "id", "ins_abc", "platform", "aws"), "testmode", true);
  auto exporter = std::make_shared<RecordingHandler>(Level::kInfo);
  AddHandler(exporter);
  Info("hello", "k", "v");
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  // Base attributes come before those of the call, and the group name becomes a prefix, as in
  // instance.id.
  EXPECT_TRUE(
      lines[0].ends_with("msg=hello instance.id=ins_abc instance.platform=aws testmode=true k=v"))
      << lines[0];
  auto kept = exporter->kept();
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept[0].attrs.size(), 1u) << "the exporter lacks the base attributes";
  EXPECT_EQ(kept[0].attrs[0].key, "k");
}

TEST_F(ProcessLogger, AddedHandlerKeepsItsOwnLevel) {
  // Text lines at error only; an exporter that wants info and above still gets info.
  testonly::Reset(NewTextHandler(Level::kError, out.Writer()));
  auto exporter = std::make_shared<RecordingHandler>(Level::kInfo);
  AddHandler(exporter);
  // The process minimum is the lowest level of the two handlers, so info passes the early check
  // although the text handler takes only errors.
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));
  Debug("nowhere");
  Info("exported only");
  Error("both");
  // The text handler wrote just "both"; "exported only" was dropped by its own level.
  EXPECT_EQ(out.Take().size(), 1u);
  auto kept = exporter->kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].message, "exported only");
  EXPECT_EQ(kept[1].message, "both");
}

TEST_F(ProcessLogger, ChainSwapsWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i) {
    // These threads read the chain without a lock while the main thread replaces it, so some may
    // still use an older snapshot.
    loggers.emplace_back([&] {
      while (!stop.load()) Info("tick", "n", 1);
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Binding before adding means that the handler of round i lacks round=i, while the text
    // handler, present from the start, collects all 20 rounds.
    AddBaseAttrs("round", i);
    AddHandler(std::make_shared<RecordingHandler>(Level::kError));
  }
  stop = true;
  // After the joins nothing else logs, so the final captured line belongs to "last" and must carry
  // the attribute of the final round.
  for (auto& t : loggers) t.join();
  Info("last");
  auto lines = out.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("round=19"), std::string::npos);
}

}  // namespace
}  // namespace velto::logger
