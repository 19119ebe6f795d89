#include "pkg/logger/line_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"

namespace velto::logger {
namespace {

// A pipe whose read end is drained into a string by a thread of its own.
class PipeReader {
 public:
  PipeReader() {
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[1]; }
  void StartReading() {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof(buf));
        if (n <= 0) return;
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Everything written before the write end closed.
  const std::string& All() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    return got_;
  }

 private:
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string got_;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "a line without its line feed at " << start;
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Lines of several threads come out whole, each thread's in its own order, none lost; and
// a writer whose reader stalls waits for room instead of dropping lines (the total is many
// times the buffer limit and the pipe's capacity).
TEST(BufferedLineWriter, WholeOrderedAndNothingLostUnderBackPressure) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 20000;
  const std::string padding(200, 'x');
  PipeReader pipe;
  {
    BufferedLineWriter w(pipe.fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          w.Write("t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + padding + "\n");
        }
      });
    }
    // Nobody reads yet: the writers fill the pipe and then the buffer, and must wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.StartReading();
    for (auto& th : threads) th.join();
    w.Flush();
  }
  std::vector<std::string> lines = SplitLines(pipe.All());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    EXPECT_EQ(line.substr(line.size() - padding.size()), padding) << "cut line: " << line;
  }
}

// A line goes out by itself, without Flush (within the flush delay; bounded generously
// here), and after SetDirect a line is out before Write returns.
TEST(BufferedLineWriter, LinesGoOutWithoutFlush) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    BufferedLineWriter w(fds[1]);
    w.Write("hello\n");
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    char buf[64];
    ASSERT_EQ(::read(fds[0], buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string_view(buf, 6), "hello\n");

    w.SetDirect();
    w.Write("direct\n");
    p.revents = 0;
    ASSERT_EQ(poll(&p, 1, 0), 1);
    ASSERT_EQ(::read(fds[0], buf, sizeof(buf)), 7);
    EXPECT_EQ(std::string_view(buf, 7), "direct\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Standard error through the process logger: every line is out when the process ends,
// whether it exits, quick-exits, dies of abort() or of a stop signal nobody handles.
TEST(StderrBufferDeathTest, EveryLineOutAtExitAndCrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logMany = [] {
    for (int i = 0; i < 2000; ++i) Info("buffered line", "i", i);
  };
  EXPECT_EXIT(
      {
        logMany();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "i=0\n(.*\n)*.*i=1999\n$");
  EXPECT_EXIT(
      {
        logMany();
        std::quick_exit(3);
      },
      ::testing::ExitedWithCode(3), "i=1999\n$");
  EXPECT_DEATH(
      {
        logMany();
        std::abort();
      },
      "i=1999\n");
  EXPECT_EXIT(
      {
        logMany();
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "i=1999\n");
}

}  // namespace
}  // namespace velto::logger
