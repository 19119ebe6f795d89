#include "pkg/logger/handler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/logger/line_buffer.h"

namespace velto::logger {
namespace {

// A thread's line buffer keeps at most this much room between lines.
constexpr size_t kKeepLineCapacity = 64 * 1024;

// ---- Byte classes, eight bytes at a time --------------------------------------------------
//
// A log line is mostly plain ASCII: the scans below test a word of eight bytes at once and
// look at single bytes only around the first one that matters.

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

static_assert(std::endian::native == std::endian::little,
              "byte i of a loaded word is bits 8i..8i+7");
inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline uint64_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Copies a few bytes without a call: most keys and values of a line are short.
inline void CopyShort(char* d, const char* s, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(d, s, n);
      return;
    }
    uint64_t a = Load8(s), b = Load8(s + n - 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a = static_cast<uint32_t>(Load4(s)), b = static_cast<uint32_t>(Load4(s + n - 4));
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Whether `p[0, n)` holds a byte of `stop`: by words, the last one overlapping the one
// before, and for texts of four to seven bytes two overlapping halves in one word.
template <const std::array<bool, 256>& stop, uint64_t (*mask)(uint64_t)>
bool AnyStop(const char* p, size_t n) {
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (mask(Load8(p + i))) return true;
    }
    return i != n && mask(Load8(p + n - 8)) != 0;
  }
  if (n >= 4) return mask(Load4(p) | Load4(p + n - 4) << 32) != 0;
  for (size_t i = 0; i < n; ++i) {
    if (stop[static_cast<unsigned char>(p[i])]) return true;
  }
  return false;
}

// The index of the first byte of `p[0, n)` that `stop` holds, or n; `mask` marks the same
// bytes in a word.
template <const std::array<bool, 256>& stop, uint64_t (*mask)(uint64_t)>
size_t FirstStop(const char* p, size_t n) {
  if (n < 8) {
    size_t i = 0;
    while (i < n && !stop[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (uint64_t m = mask(Load8(p + i))) return i + (std::countr_zero(m) >> 3);
  }
  if (i == n) return n;
  // The last word overlaps the one before: its bytes before `i` are known to be clean.
  uint64_t m = mask(Load8(p + n - 8));
  return m ? n - 8 + (std::countr_zero(m) >> 3) : n;
}

// The masks below mark with its high bit each byte of a word that is in a class. A borrow
// or carry between bytes only starts at a marked byte, so the lowest mark is always exact;
// marks above it may not be, and are never read.

// Bytes that make a text quoted, or need a closer look (beyond ASCII): blanks and controls,
// '=', '"', DEL and every byte from 0x80.
constexpr std::array<bool, 256> kBareStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c <= ' ' || c == '=' || c == '"' || c >= 0x7F;
  return t;
}();
inline uint64_t BareStopMask(uint64_t w) {
  // A byte below 0x21 or from 0xA1 has its high bit set once 0x21 is taken away; one from
  // 0x7F once 1 is added; one from 0x80 already.
  uint64_t eq = w ^ (kOnes * '='), quote = w ^ (kOnes * '"');
  return ((w - kOnes * 0x21) | (w + kOnes) | w | ((eq - kOnes) & ~eq) |
          ((quote - kOnes) & ~quote)) &
         kHighs;
}
size_t FirstBareStop(const char* p, size_t n) { return FirstStop<kBareStop, BareStopMask>(p, n); }

// Bytes that do not stand for themselves inside quotes, or need a closer look: controls,
// '"', '\\', DEL and every byte from 0x80.
constexpr std::array<bool, 256> kQuotedStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < ' ' || c == '"' || c == '\\' || c >= 0x7F;
  return t;
}();
inline uint64_t QuotedStopMask(uint64_t w) {
  uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  return ((w - kOnes * 0x20) | (w + kOnes) | w | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHighs;
}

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
  // Latin, Greek, Cyrillic and the like (and "µs" of every duration) need no search.
  if (rune > 0xAD && rune < 0x600) return false;
  const auto* end = std::end(kSpaceOrUnprintable);
  const auto* it =
      std::upper_bound(std::begin(kSpaceOrUnprintable), end, rune,
                       [](uint32_t r, const RuneRange& range) { return r < range.lo; });
  return it != std::begin(kSpaceOrUnprintable) && rune <= (it - 1)->hi;
}

// ---- The line being written ----------------------------------------------------------------

// Appends to a buffer whose whole size is room: every append is a bounds check and a copy in
// line, and only growing calls out. The text written is buf[0, size()).
class LineOut {
 public:
  explicit LineOut(std::string& buf) : buf_(buf) {
    if (buf_.size() < kInitial) buf_.resize(std::max(buf_.capacity(), kInitial));
    p_ = buf_.data();
    end_ = p_ + buf_.size();
  }
  LineOut(const LineOut&) = delete;
  LineOut& operator=(const LineOut&) = delete;

  // Room for `n` more bytes at the returned position; Advance(k) then takes k <= n of them.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Advance(size_t n) { p_ += n; }
  void Put(char c) {
    *Room(1) = c;
    ++p_;
  }
  void Put(std::string_view s) {
    CopyShort(Room(s.size()), s.data(), s.size());
    p_ += s.size();
  }
  template <size_t N>
  void PutLiteral(const char (&s)[N]) {
    std::memcpy(Room(N - 1), s, N - 1);
    p_ += N - 1;
  }
  size_t size() const { return static_cast<size_t>(p_ - buf_.data()); }
  std::string_view view() const { return {buf_.data(), size()}; }
  // Ends writing: the buffer then holds exactly the text.
  void Trim() { buf_.resize(size()); }

 private:
  static constexpr size_t kInitial = 1024;
  [[gnu::noinline]] void Grow(size_t n) {
    size_t used = size();
    buf_.resize(std::max(buf_.size() * 2, used + n));
    p_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }
  std::string& buf_;
  char* p_;
  char* end_;
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the escape of the byte or character at `s[i]` to `q`; returns how many bytes of `s`
// it stands for. At most 10 bytes are written (\UXXXXXXXX).
size_t PutEscaped(char*& q, std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto hexByte = [&q](unsigned char b) {
    q[0] = '\\';
    q[1] = 'x';
    q[2] = kHex[b >> 4];
    q[3] = kHex[b & 0xF];
    q += 4;
  };
  if (c < 0x80) {
    if (c == '"') {
      q[0] = '\\';
      q[1] = '"';
      q += 2;
    } else if (const char* escape = BackslashEscape(c)) {
      q[0] = escape[0];
      q[1] = escape[1];
      q += 2;
    } else {
      hexByte(c);  // the other controls and DEL
    }
    return 1;
  }
  char32_t rune = 0;
  size_t len = DecodeRune(s.substr(i), &rune);
  if (len == 0) {
    hexByte(c);
    return 1;
  }
  if (SpaceOrUnprintable(rune)) {
    int digits = rune < 0x10000 ? 4 : 8;
    *q++ = '\\';
    *q++ = rune < 0x10000 ? 'u' : 'U';
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *q++ = kHex[(rune >> shift) & 0xF];
  } else {
    std::memcpy(q, s.data() + i, len);
    q += len;
  }
  return len;
}

void AppendQuoted(LineOut& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  // Room for the worst case (every byte written as \xNN) and for whole words stored past the
  // end of what is kept.
  char* const start = out.Room(4 * n + 2 + 8);
  char* q = start;
  *q++ = '"';
  size_t i = 0;
  while (i + 8 <= n) {
    // The word is stored whole; only its bytes before the first special one are kept.
    uint64_t w = Load8(p + i);
    std::memcpy(q, &w, 8);
    uint64_t m = QuotedStopMask(w);
    if (m == 0) {
      q += 8;
      i += 8;
      continue;
    }
    size_t k = static_cast<size_t>(std::countr_zero(m) >> 3);
    q += k;
    i += k;
    i += PutEscaped(q, s, i);
  }
  while (i < n) {
    if (!kQuotedStop[static_cast<unsigned char>(p[i])]) {
      *q++ = p[i++];
    } else {
      i += PutEscaped(q, s, i);
    }
  }
  *q++ = '"';
  out.Advance(static_cast<size_t>(q - start));
}

// Whether `s` is written quoted: it is empty or holds a blank, '=', '"', a control
// character, invalid UTF-8 or a space or unprintable character beyond ASCII. One scan
// decides.
bool NeedsQuotes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n == 0) return true;
  if (!AnyStop<kBareStop, BareStopMask>(p, n)) return false;  // plain ASCII, the common case
  for (size_t i = 0;;) {
    i += FirstBareStop(p + i, n - i);
    if (i == n) return false;
    if (static_cast<unsigned char>(p[i]) < 0x80) return true;
    char32_t rune = 0;
    size_t len = DecodeRune(s.substr(i), &rune);
    if (len == 0 || SpaceOrUnprintable(rune)) return true;
    i += len;
  }
}

// Writes `s` bare, or quoted (in runs) when NeedsQuotes says so.
void AppendText(LineOut& out, std::string_view s) {
  if (NeedsQuotes(s)) {
    AppendQuoted(out, s);
  } else {
    out.Put(s);
  }
}

// What PutEscaped writes for the byte or character at `s[i]`, in bytes; `taken` is set to how
// many bytes of `s` it stands for.
size_t EscapedSize(std::string_view s, size_t i, size_t& taken) {
  auto c = static_cast<unsigned char>(s[i]);
  taken = 1;
  if (c < 0x80) return c == '"' || BackslashEscape(c) != nullptr ? 2 : 4;
  char32_t rune = 0;
  size_t len = DecodeRune(s.substr(i), &rune);
  if (len == 0) return 4;
  taken = len;
  if (SpaceOrUnprintable(rune)) return rune < 0x10000 ? 6 : 10;
  return len;
}

// How many leading bytes of `s` AppendQuoted writes, between its quotes, in at most `budget`
// bytes (whole characters only); `written` is set to their size as written. Reads `s` only
// as far as the budget reaches.
size_t QuotedPrefix(std::string_view s, size_t budget, size_t& written) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0, w = 0;
  while (i < n) {
    // A run of bytes that stand for themselves, as far as the budget goes.
    size_t run = FirstStop<kQuotedStop, QuotedStopMask>(p + i, std::min(n - i, budget - w));
    i += run;
    w += run;
    if (i == n || w == budget) break;
    size_t taken = 0;
    size_t size = EscapedSize(s, i, taken);
    if (w + size > budget) break;
    i += taken;
    w += size;
  }
  written = w;
  return i;
}

// Bytes that never make a key quoted, whatever surrounds them.
bool PlainKeyText(std::string_view s) {
  return !AnyStop<kBareStop, BareStopMask>(s.data(), s.size());
}

template <class Int>
void PutInt(LineOut& out, Int v) {
  char* p = out.Room(24);
  out.Advance(static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

void PutTime(LineOut& out, SystemTime t) {
  char* p = out.Room(internal::kMaxTimeText);
  out.Advance(internal::FormatTime(p, t));
}

void AppendValue(LineOut& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendText(out, v.string());
      return;
    case Value::Kind::kInt:
      PutInt(out, v.int64());
      return;
    case Value::Kind::kUint:
      PutInt(out, v.uint64());
      return;
    case Value::Kind::kBool:
      if (v.boolean()) {
        out.PutLiteral("true");
      } else {
        out.PutLiteral("false");
      }
      return;
    case Value::Kind::kTime:
      PutTime(out, v.time());  // never needs quotes
      return;
    case Value::Kind::kDuration:
      out.Put(FormatDuration(v.duration()));  // digits, '.', '-' and units: never quoted
      return;
    default:
      AppendText(out, v.Text());
  }
}

// `plainPrefix`: PlainKeyText(prefix), known once for all members of a group.
// " prefix+key=" of a member.
void AppendKey(LineOut& out, std::string_view prefix, bool plainPrefix, std::string_view key) {
  if (!prefix.empty() && plainPrefix && PlainKeyText(key)) {
    // The common case in one stretch: " ", the group's prefix, the key, "=".
    size_t n = prefix.size() + key.size() + 2;
    char* p = out.Room(n);
    p[0] = ' ';
    CopyShort(p + 1, prefix.data(), prefix.size());
    CopyShort(p + 1 + prefix.size(), key.data(), key.size());
    p[n - 1] = '=';
    out.Advance(n);
    return;
  }
  out.Put(' ');
  if (prefix.empty()) {
    AppendText(out, key);
  } else {
    AppendText(out, std::string(prefix) + std::string(key));
  }
  out.Put('=');
}

// Writes the members of a MemberList as they come, with no Attr between.
struct ListWriter final : MemberList::Visitor {
  ListWriter(LineOut& o, std::string_view p, bool plain) : out(o), prefix(p), plainPrefix(plain) {}
  void Text(std::string_view key, std::string_view value) override {
    AppendKey(out, prefix, plainPrefix, key);
    AppendText(out, value);
  }
  void Int(std::string_view key, int64_t value) override {
    AppendKey(out, prefix, plainPrefix, key);
    PutInt(out, value);
  }
  void Time(std::string_view key, SystemTime value) override {
    AppendKey(out, prefix, plainPrefix, key);
    PutTime(out, value);
  }
  void Elapsed(std::string_view key, Duration value) override {
    AppendKey(out, prefix, plainPrefix, key);
    out.Put(FormatDuration(value));
  }
  LineOut& out;
  std::string_view prefix;
  bool plainPrefix;
};

// `plainPrefix`: PlainKeyText(prefix), known once for all members of a group.
void AppendAttr(LineOut& out, std::string_view prefix, bool plainPrefix, const Attr& attr) {
  if (attr.value.kind() == Value::Kind::kGroup) {
    // A group with an empty key adds its members inline.
    char small[64];
    std::string large;
    bool plainInner = plainPrefix;
    if (!attr.key.empty()) {
      size_t n = prefix.size() + attr.key.size() + 1;
      char* inner = small;
      if (n > sizeof small) {
        large.resize(n);
        inner = large.data();
      }
      CopyShort(inner, prefix.data(), prefix.size());
      CopyShort(inner + prefix.size(), attr.key.data(), attr.key.size());
      inner[n - 1] = '.';
      plainInner = plainPrefix && PlainKeyText(attr.key);
      prefix = std::string_view(inner, n);
    }
    if (const MemberList* list = attr.value.memberList()) {
      ListWriter writer(out, prefix, plainInner);
      list->Visit(writer);
      return;
    }
    for (const auto& m : attr.value.group()) AppendAttr(out, prefix, plainInner, m);
    return;
  }
  if (attr.key.empty() && attr.value.kind() == Value::Kind::kEmpty) return;
  AppendKey(out, prefix, plainPrefix, attr.key);
  AppendValue(out, attr.value);
}

void AppendHeader(LineOut& out, const Record& r) {
  out.PutLiteral("time=");
  PutTime(out, r.time);
  out.PutLiteral(" level=");
  out.Put(LevelName(r.level));
  out.PutLiteral(" source=");
  // A source file name is a literal that lives as long as the program: a thread remembers
  // the last one it measured, as most of its lines come from the same call site.
  thread_local const char* lastFile = nullptr;
  thread_local std::string_view lastView;
  thread_local bool lastPlain = false;
  if (r.source.file_name() != lastFile) {
    lastFile = r.source.file_name();
    lastView = lastFile;
    lastPlain = !lastView.empty() && PlainKeyText(lastView);
  }
  std::string_view file = lastView;
  char line[16];
  // to_chars never writes past the buffer, but with ThreadSanitizer's instrumentation g++
  // loses that bound and warns (-Warray-bounds) of the long-copy branch of CopyShort; the
  // clamp states the bound where the compiler can see it.
  const size_t lineLen = std::min(
      static_cast<size_t>(std::to_chars(line, line + sizeof line, r.source.line()).ptr - line),
      sizeof line);
  if (lastPlain) {
    out.Put(file);
    out.Put(':');
    out.Put(std::string_view(line, lineLen));
  } else {
    AppendText(out, std::string(file) + ":" + std::string(line, lineLen));
  }
  out.PutLiteral(" msg=");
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
    std::string& buf = busy ? local : buffer;  // a record logged while formatting one
    bool owner = !busy;
    busy = true;
    {
      LineOut line(buf);
      AppendHeader(line, record);
      line.Put(bound_);
      for (const auto& a : record.attrs) AppendAttr(line, group_, plainGroup_, a);
      line.Put('\n');
      std::lock_guard lock(sink_->mu);
      sink_->writer(line.view());
    }
    if (owner) {
      if (buf.capacity() > kKeepLineCapacity) std::string().swap(buf);
      busy = false;
    }
    return velto::Error();
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    std::string bound = bound_;
    {
      LineOut out(bound);
      out.Advance(bound_.size());
      for (const auto& a : attrs) AppendAttr(out, group_, plainGroup_, a);
      out.Trim();
    }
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

size_t TextValueSize(std::string_view s) {
  if (!NeedsQuotes(s)) return s.size();
  size_t written = 0;
  QuotedPrefix(s, std::numeric_limits<size_t>::max() - 2, written);
  return written + 2;
}

std::string_view CutTextValue(std::string_view s, size_t limit, std::string& scratch) {
  limit = std::max(limit, kMinCutLimit);
  // Nothing is written in more than four bytes a byte, plus the quotes.
  if (s.size() <= (limit - 2) / 4) return s;
  size_t written = 0;
  // Longer than the limit, it passes it bare or quoted; shorter, one scan of at most the limit
  // decides.
  if (s.size() <= limit) {
    if (!NeedsQuotes(s) || QuotedPrefix(s, limit - 2, written) == s.size()) return s;
  }
  // The marker is counted with as many digits as the whole text's size has: the count of the
  // bytes left out has no more.
  char digits[24];
  size_t most =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, s.size()).ptr - digits);
  const size_t markerMost = kCutMarkerOpen.size() + most + kCutMarkerClose.size();
  const size_t kept = QuotedPrefix(s, limit - 2 - markerMost, written);
  const size_t left = s.size() - kept;
  char* end = std::to_chars(digits, digits + sizeof digits, left).ptr;
  std::string out;
  out.reserve(kept + markerMost);
  out.append(s.substr(0, kept)).append(kCutMarkerOpen).append(digits, end).append(kCutMarkerClose);
  scratch = std::move(out);  // `s` may view the old `scratch`
  return scratch;
}

std::string FormatTextLine(const Record& record) {
  std::string line;
  LineOut out(line);
  AppendHeader(out, record);
  for (const auto& a : record.attrs) AppendAttr(out, "", true, a);
  out.Trim();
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
