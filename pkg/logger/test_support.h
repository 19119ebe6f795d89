// Test helpers shared by the logger's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/logger/handler.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/logger_testing.h"

namespace velto::logger {

// Collects text lines (without their line feed).
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LineWriter Writer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      l.remove_suffix(1);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// A handler that keeps copies of what it receives, at or above its own level. Attributes
// bound by WithAttrs are prepended to each kept record's attributes.
class RecordingHandler final : public Handler {
 public:
  struct Kept {
    Level level;
    std::string message;
    std::vector<Attr> attrs;
  };
  explicit RecordingHandler(Level min, velto::Error fail = {})
      : min_(min), fail_(fail), state_(std::make_shared<State>()) {}
  bool Enabled(Level level) const override { return level >= min_; }
  velto::Error Handle(const Record& r) const override {
    std::lock_guard lock(state_->mu);
    Kept k{r.level, std::string(r.message), bound_};
    k.attrs.insert(k.attrs.end(), r.attrs.begin(), r.attrs.end());
    state_->kept.push_back(std::move(k));
    return fail_;
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<RecordingHandler>(*this);
    h->bound_.insert(h->bound_.end(), attrs.begin(), attrs.end());
    return h;
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override {
    return std::make_shared<RecordingHandler>(*this);
  }
  std::vector<Kept> kept() const {
    std::lock_guard lock(state_->mu);
    return state_->kept;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Kept> kept;  // guarded by mu
  };
  Level min_;
  velto::Error fail_;
  std::vector<Attr> bound_;
  std::shared_ptr<State> state_;
};

// "key=value" fields of a text line after the header (naive split on blanks outside quotes).
inline bool HasField(const std::string& line, const std::string& field) {
  return (" " + line + " ").find(" " + field + " ") != std::string::npos;
}

}  // namespace velto::logger
