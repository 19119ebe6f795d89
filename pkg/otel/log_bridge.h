// The bridge from the process logger to the log export: a logger handler that turns each
// record it is given into an OTLP log record on a LoggerProvider.
//
//   logger::AddHandler(std::make_shared<LogBridge>(provider, Scope{"api", version}));
//
// The record's message becomes the body, its level the severity (debug 5, info 9, warn 13,
// error 17, with "DEBUG", "INFO", ... as text), its attributes the record's attributes
// (groups as nested key-value lists; durations as nanoseconds, times as Unix nanoseconds,
// errors and error steps as text), and its source location the attributes
// "code.filepath", "code.lineno" and "code.function". Which levels it takes is decided by
// the provider's processor when the bridge is built, not by the text level. Thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "pkg/logger/handler.h"
#include "pkg/otel/logs.h"

namespace velto::otel {

// The severity number of a logger level.
int SeverityOf(logger::Level level);

class LogBridge final : public logger::Handler {
 public:
  LogBridge(std::shared_ptr<LoggerProvider> provider, Scope scope);

  bool Enabled(logger::Level level) const override;
  Error Handle(const logger::Record& record) const override;
  std::shared_ptr<logger::Handler> WithAttrs(std::vector<logger::Attr> attrs) const override;
  std::shared_ptr<logger::Handler> WithGroup(std::string name) const override;

  // Attributes bound by WithAttrs, under the group that was open when they were bound.
  struct Frame {
    std::string group;  // empty for the top level
    std::vector<LogKeyValue> attrs;
  };

 private:
  std::shared_ptr<LoggerProvider> provider_;
  std::shared_ptr<const Scope> scope_;
  std::array<bool, 4> enabled_{};  // debug, info, warn, error
  std::vector<Frame> frames_;      // frames_[0] is the top level
};

}  // namespace velto::otel
