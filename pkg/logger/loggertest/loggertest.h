// Test support for code that logs: captures the process logger's text lines.
//
//   loggertest::Lines lines;             // every record from here on, at debug and above
//   DoSomething();
//   EXPECT_EQ(lines.With("msg=\"served\"").size(), 1u);
//   ASSERT_TRUE(lines.WaitFor("runner wait started"));  // logged by another thread
//
// Lines are kept as written, with their line feed. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velto::loggertest {

// While alive, the process logger writes text lines here instead of to standard error; its
// destructor puts the logger back to its start-up state.
class Lines {
 public:
  Lines();
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // The lines that contain `needle`, in order.
  std::vector<std::string> With(std::string_view needle);
  bool Has(std::string_view needle) { return !With(needle).empty(); }
  int Count(std::string_view needle) { return static_cast<int>(With(needle).size()); }
  // Every line, one after the other.
  std::string All();
  // Waits (up to 15 s) for a line containing `needle`; true when one came.
  bool WaitFor(std::string_view needle);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace velto::loggertest
