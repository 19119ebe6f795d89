/*
 * Captures the process logger's text lines in memory for tests. The constructor installs a text
 * handler whose writer appends under `mu_`, and the queries lock the same mutex, so other threads
 * may log meanwhile.
 */
#include "pkg/logger/loggertest/loggertest.h"

#include "pkg/base/basetest/basetest.h"
#include "pkg/logger/handler.h"
#include "pkg/logger/logger_testing.h"

namespace velto::loggertest {

Lines::Lines() {
  logger::testonly::Reset(logger::NewTextHandler(logger::Level::kDebug, [this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }));
}

// The writer captured `this`, so it must leave the chain before the members die.
Lines::~Lines() { logger::testonly::Reset(); }

std::vector<std::string> Lines::With(std::string_view needle) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string Lines::All() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

bool Lines::WaitFor(std::string_view needle) {
  // Has locks per attempt, leaving writers free to append between polls.
  return basetest::Eventually([&] { return Has(needle); });
}

}  // namespace velto::loggertest
