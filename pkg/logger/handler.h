// Handlers: where log records go.
//
// The process logger hands every record to one chain of handlers: the fault handler first
// (it adds the steps of a layered error), then the text handler that writes lines to
// standard error, and beside it whatever AddHandler adds (the telemetry exporter).
//
//   auto text = logger::NewTextHandler(logger::Level::kInfo, logger::StderrWriter());
//   auto both = std::make_shared<logger::MultiHandler>(
//       std::vector<std::shared_ptr<logger::Handler>>{text, exporter});
//
// Handlers are shared by every thread that logs: implementations must be thread-safe, and
// Enabled must answer the same for a level for the handler's whole life (the process logger
// caches the lowest enabled level when the chain is installed).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logger/attr.h"

namespace velto::logger {

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record of this level would be handled. Must not change over time.
  virtual bool Enabled(Level level) const = 0;
  // Handles one record the caller has checked with Enabled.
  virtual velto::Error Handle(const Record& record) const = 0;
  // A handler that adds `attrs` to every record, under the current group.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute under the group `name`.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// Receives whole lines (ending in "\n"); called under the text handler's lock.
using LineWriter = std::function<void(std::string_view line)>;

// Writes to file descriptor 2 through the process-wide BufferedLineWriter (line_buffer.h):
// lines go out whole, in order, within a few milliseconds, and every one before the process
// exits.
LineWriter StderrWriter();

// The text handler: one line per record,
//   time=<UTC, ms> level=<LEVEL> source=<file>:<line> msg=<message> key=value ...
// then the attributes bound by WithAttrs, then the record's own. Members of a group are
// written as group.member; an empty group is left out. Keys and values are written bare
// unless they are empty or contain a space, "=", a double quote, a control character or
// invalid UTF-8; then they are quoted with \" \\ \n \t \xNN escapes.
std::shared_ptr<Handler> NewTextHandler(Level minLevel, LineWriter writer);

// Formats a record as the text handler does, without the line feed (for tests and tools).
std::string FormatTextLine(const Record& record);

// How many bytes the text handler writes for the text value `s`: bare, or quoted with its
// escapes and quotes. Pure.
size_t TextValueSize(std::string_view s);

// The smallest limit CutTextValue honours; a smaller one counts as this.
inline constexpr size_t kMinCutLimit = 64;
// What follows the kept part of a cut text: kCutMarkerOpen, the count of bytes left out in
// decimal, kCutMarkerClose. "…[123456 bytes cut]".
inline constexpr std::string_view kCutMarkerOpen = "\u2026[";
inline constexpr std::string_view kCutMarkerClose = " bytes cut]";

// A text value that a caller may make as long as it likes, cut to fit a line. When the text
// handler would write `s` in at most `limit` bytes, `s` itself. Otherwise `s`'s leading
// characters (a character is never split; an invalid byte counts as one) and the marker above,
// which counts the bytes of `s` left out, such that the text handler writes the whole value,
// quotes and escapes included, in at most `limit` bytes. The marker's blank makes the value
// quoted, so a parser of the line reads it as one value. Reads no more of `s` than about
// `limit` bytes, however long it is. The result views `s` or `scratch` (which `s` may view).
// Pure.
std::string_view CutTextValue(std::string_view s, size_t limit, std::string& scratch);

// Forwards to `inner`; when one of the record's own top-level attributes holds a layered
// error (the first such attribute only), the forwarded copy gains "error.steps" (its steps,
// innermost first) and "error.location" (the outermost layer's location).
class FaultHandler final : public Handler {
 public:
  explicit FaultHandler(std::shared_ptr<Handler> inner) : inner_(std::move(inner)) {}
  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  velto::Error Handle(const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  std::shared_ptr<Handler> inner_;
};

// Fans a record out to every handler enabled for its level, in order. Errors of the
// handlers are joined; one failing handler does not stop the others.
class MultiHandler final : public Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<Handler>> handlers)
      : Handlers(std::move(handlers)) {}
  bool Enabled(Level level) const override;
  velto::Error Handle(const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  const std::vector<std::shared_ptr<Handler>> Handlers;
};

}  // namespace velto::logger
