#include "pkg/logger/handler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/logger/line_buffer.h"

namespace velto::logger {
namespace {

// A thread's line buffer keeps at most this much room between lines.
constexpr size_t kKeepLineCapacity = 64 * 1024;

// ASCII bytes that make a text quoted.
constexpr std::array<bool, 128> kQuotedAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[' '] = t['='] = t['"'] = t[0x7F] = true;
  return t;
}();

// Code points beyond ASCII that a line shows escaped: the spaces and separators (U+00A0,
// U+2028, ...) and the characters that print nothing (C1 controls, format characters such as
// U+FEFF, private use). Inclusive ranges in ascending order. Unassigned code points are not
// listed: they print as themselves.
struct RuneRange {
  uint32_t lo, hi;
};
constexpr RuneRange kSpaceOrUnprintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},       {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},       {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},     {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},     {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},   {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},   {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool SpaceOrUnprintable(uint32_t rune) {
  const auto* end = std::end(kSpaceOrUnprintable);
  const auto* it =
      std::upper_bound(std::begin(kSpaceOrUnprintable), end, rune,
                       [](uint32_t r, const RuneRange& range) { return r < range.lo; });
  return it != std::begin(kSpaceOrUnprintable) && rune <= (it - 1)->hi;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kQuotedAscii[c]) return true;
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t n = DecodeRune(s.substr(i), &rune);
    if (n == 0 || SpaceOrUnprintable(rune)) return true;
    i += n;
  }
  return false;
}

// Printable ASCII that stands for itself inside quotes.
constexpr std::array<bool, 256> kPlainQuoted = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
bool PlainQuotedByte(unsigned char c) { return kPlainQuoted[c]; }

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (PlainQuotedByte(c)) {
      size_t run = i + 1;
      while (run < s.size() && PlainQuotedByte(static_cast<unsigned char>(s[run]))) ++run;
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (const char* escape = BackslashEscape(c)) {
        out += escape;
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t n = DecodeRune(s.substr(i), &rune);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else if (SpaceOrUnprintable(rune)) {
      int digits = rune < 0x10000 ? 4 : 8;
      out += rune < 0x10000 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Bytes that never make a key quoted, whatever surrounds them.
bool PlainKeyText(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7F || c == '=' || c == '"') return false;
  }
  return true;
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendText(out, v.string());
      return;
    case Value::Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.int64());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::kTime:
      AppendTime(out, v.time());  // never needs quotes
      return;
    default:
      AppendText(out, v.Text());
  }
}

// `plainPrefix`: PlainKeyText(prefix), known once for all members of a group.
void AppendAttr(std::string& out, std::string_view prefix, bool plainPrefix, const Attr& attr) {
  if (attr.value.kind() == Value::Kind::kGroup) {
    const auto& members = attr.value.group();
    if (members.empty()) return;
    // A group with an empty key adds its members inline.
    std::string inner(prefix);
    if (!attr.key.empty()) {
      inner += attr.key;
      inner += '.';
    }
    bool plainInner = PlainKeyText(inner);
    for (const auto& m : members) AppendAttr(out, inner, plainInner, m);
    return;
  }
  if (attr.key.empty() && attr.value.kind() == Value::Kind::kEmpty) return;
  out += ' ';
  if (prefix.empty()) {
    AppendText(out, attr.key);
  } else if (plainPrefix && PlainKeyText(attr.key)) {
    out.append(prefix);
    out.append(attr.key);
  } else {
    AppendText(out, std::string(prefix) + attr.key);
  }
  out += '=';
  AppendValue(out, attr.value);
}

void AppendHeader(std::string& out, const Record& r) {
  out += "time=";
  AppendTime(out, r.time);
  out += " level=";
  out += LevelName(r.level);
  out += " source=";
  std::string_view file = r.source.file_name();
  char line[16];
  auto end = std::to_chars(line, line + sizeof line, r.source.line()).ptr;
  if (!file.empty() && PlainKeyText(file)) {
    out.append(file);
    out += ':';
    out.append(line, end);
  } else {
    AppendText(out, std::string(file) + ":" + std::string(line, end));
  }
  out += " msg=";
  AppendText(out, r.message);
}

struct TextSink {
  std::mutex mu;
  LineWriter writer;  // called under mu
};

class TextHandler final : public Handler {
 public:
  TextHandler(Level minLevel, std::shared_ptr<TextSink> sink, std::string bound, std::string group)
      : minLevel_(minLevel),
        sink_(std::move(sink)),
        bound_(std::move(bound)),
        group_(std::move(group)),
        plainGroup_(PlainKeyText(group_)) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(minLevel_);
  }

  velto::Error Handle(const Record& record) const override {
    // Each thread formats into a buffer of its own that keeps its capacity between lines.
    thread_local std::string buffer;
    thread_local bool busy = false;
    std::string local;
    std::string& line = busy ? local : buffer;  // a record logged while formatting one
    bool owner = !busy;
    busy = true;
    line.clear();
    AppendHeader(line, record);
    line += bound_;
    for (const auto& a : record.attrs) AppendAttr(line, group_, plainGroup_, a);
    line += '\n';
    {
      std::lock_guard lock(sink_->mu);
      sink_->writer(line);
    }
    if (owner) {
      if (line.capacity() > kKeepLineCapacity) std::string().swap(line);
      busy = false;
    }
    return velto::Error();
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    std::string bound = bound_;
    for (const auto& a : attrs) AppendAttr(bound, group_, plainGroup_, a);
    return std::make_shared<TextHandler>(minLevel_, sink_, std::move(bound), group_);
  }

  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    if (name.empty()) return std::make_shared<TextHandler>(minLevel_, sink_, bound_, group_);
    return std::make_shared<TextHandler>(minLevel_, sink_, bound_, group_ + name + ".");
  }

 private:
  const Level minLevel_;
  const std::shared_ptr<TextSink> sink_;
  const std::string bound_;  // preformatted attributes of WithAttrs, each with its leading blank
  const std::string group_;  // "a.b." for WithGroup("a") then WithGroup("b")
  const bool plainGroup_;    // PlainKeyText(group_)
};

}  // namespace

LineWriter StderrWriter() {
  return [](std::string_view line) { StderrBuffer().Write(line); };
}

std::shared_ptr<Handler> NewTextHandler(Level minLevel, LineWriter writer) {
  auto sink = std::make_shared<TextSink>();
  sink->writer = std::move(writer);
  return std::make_shared<TextHandler>(minLevel, std::move(sink), "", "");
}

std::string FormatTextLine(const Record& record) {
  std::string line;
  AppendHeader(line, record);
  for (const auto& a : record.attrs) AppendAttr(line, "", true, a);
  return line;
}

// ---- FaultHandler ---------------------------------------------------------------------------

velto::Error FaultHandler::Handle(const Record& record) const {
  for (const auto& attr : record.attrs) {
    if (attr.value.kind() != Value::Kind::kError) continue;
    auto steps = fault::Flatten(attr.value.error());
    if (steps.empty()) continue;
    Record copy = record;
    std::string location = steps.back().Location;
    copy.attrs.push_back(Attr{"error.steps", Value(std::move(steps))});
    copy.attrs.push_back(Attr{"error.location", Value(std::move(location))});
    return inner_->Handle(copy);
  }
  return inner_->Handle(record);
}

std::shared_ptr<Handler> FaultHandler::WithAttrs(std::vector<Attr> attrs) const {
  return std::make_shared<FaultHandler>(inner_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<Handler> FaultHandler::WithGroup(std::string name) const {
  return std::make_shared<FaultHandler>(inner_->WithGroup(std::move(name)));
}

// ---- MultiHandler ---------------------------------------------------------------------------

bool MultiHandler::Enabled(Level level) const {
  for (const auto& h : Handlers) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

velto::Error MultiHandler::Handle(const Record& record) const {
  std::vector<velto::Error> errs;
  for (const auto& h : Handlers) {
    if (!h->Enabled(record.level)) continue;
    if (velto::Error err = h->Handle(record); err) errs.push_back(std::move(err));
  }
  return errors::Join(std::move(errs));
}

std::shared_ptr<Handler> MultiHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> next;
  next.reserve(Handlers.size());
  for (const auto& h : Handlers) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(next));
}

std::shared_ptr<Handler> MultiHandler::WithGroup(std::string name) const {
  std::vector<std::shared_ptr<Handler>> next;
  next.reserve(Handlers.size());
  for (const auto& h : Handlers) next.push_back(h->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(next));
}

}  // namespace velto::logger
