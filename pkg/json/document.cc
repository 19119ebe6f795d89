#include "pkg/json/document.h"

#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "pkg/base/escape.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace velto::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The value of a hex digit the parser has already checked.
unsigned HexValue(char c) { return static_cast<unsigned>(HexDigit(c)); }

constexpr unsigned kReplacement = 0xFFFD;

// The offending byte as the decoder's messages quote it: the byte read as the code point of
// the same value, in single quotes, with the escapes of a quoted string literal.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string out = "'";
  static constexpr char kHex[] = "0123456789abcdef";
  if (const char* escape = BackslashEscape(c)) {
    out += escape;
  } else if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if (c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    AppendRune(out, c);
  }
  out += '\'';
  return out;
}

// Decodes the text between a string's quotes (already checked by the parser).
void DecodeInto(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  size_t i = 0;
  auto hex4 = [&](size_t at) {
    return HexValue(raw[at]) << 12 | HexValue(raw[at + 1]) << 8 | HexValue(raw[at + 2]) << 4 |
           HexValue(raw[at + 3]);
  };
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4(i);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only with a low one right after it.
            if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
              unsigned lo = hex4(i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                AppendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                break;
              }
            }
            cp = kReplacement;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kReplacement;
          }
          AppendRune(out, cp);
          break;
        }
        default:
          out += e;  // '"', '\\', '/'
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t rune;
    size_t n = DecodeRune(raw.substr(i), &rune);
    if (n == 0) {
      AppendRune(out, kReplacement);
      ++i;
    } else {
      out.append(raw.data() + i, n);
      i += n;
    }
  }
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "value";
}

// One pass over the text with an explicit stack of open containers: no recursion, so the
// depth of a text costs heap, bounded by kMaxNestingDepth, never stack.
class Parser {
 public:
  Parser(std::string_view text, Document& doc) : s_(text), doc_(doc) {}

  Error Run() {
    if (s_.size() >= Document::kNeedsDecoding) return errors::New("json: text too large");
    // Every value takes at least one byte and all but the first a separator: this bound is
    // never outgrown, so the table is allocated once and never copied.
    static_assert(sizeof(Document::Node) / 2 == kNodeBytesPerTextByte);
    doc_.nodes_.reserve(s_.size() / 2 + 2);
    if (!Parse()) return errors::New(std::move(error_));
    if (!rangeError_.empty()) return errors::New(std::move(rangeError_));
    return Error();
  }

 private:
  bool Parse() {
    bool needValue = true;
    for (;;) {
      if (needValue) {
        SkipSpace();
        opened_ = 0;
        if (!Value()) return false;
        needValue = false;
        if (opened_ == '{') {
          needValue = FirstMember();
          if (!error_.empty()) return false;
        } else if (opened_ == '[') {
          SkipSpace();
          if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            Close();
          } else {
            needValue = true;
          }
        }
        continue;
      }
      if (stack_.empty()) break;
      SkipSpace();
      if (i_ >= s_.size()) return Fail("");
      const char c = s_[i_];
      if (IsObject(stack_.back())) {
        if (c == ',') {
          ++i_;
          SkipSpace();
          if (!Key()) return false;
          needValue = true;
        } else if (c == '}') {
          ++i_;
          Close();
        } else {
          return Fail("after object key:value pair");
        }
      } else {
        if (c == ',') {
          ++i_;
          needValue = true;
        } else if (c == ']') {
          ++i_;
          Close();
        } else {
          return Fail("after array element");
        }
      }
    }
    SkipSpace();
    if (i_ < s_.size()) return Fail("after top-level value");
    return true;
  }

  bool IsObject(uint32_t node) const { return s_[doc_.nodes_[node].offset] == '{'; }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // The decoder's message for the byte at i_, or for the end of the text.
  bool Fail(std::string_view context) {
    if (i_ >= s_.size()) {
      error_ = "unexpected end of JSON input";
    } else {
      error_ = "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " ";
      error_ += context;
    }
    return false;
  }

  // The message for the byte at i_ inside a literal, a number or an escape. There the end
  // of the text reads as the blank that would have followed it, so the message names a
  // space: "tru" fails as "invalid character ' ' in literal true (expecting 'e')". Only
  // where a blank would be welcome (between values, in a string) is the end "unexpected".
  bool FailInToken(std::string_view context) {
    const unsigned char c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : ' ';
    error_ = "invalid character " + QuoteChar(c) + " ";
    error_ += context;
    return false;
  }

  uint32_t Add(uint32_t offset, uint32_t extent) {
    doc_.nodes_.push_back({offset, extent});
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }

  void Close() {
    doc_.nodes_[stack_.back()].extent = static_cast<uint32_t>(doc_.nodes_.size());
    stack_.pop_back();
  }

  // After "{": an empty object, or the first key and its colon. Returns whether a value
  // follows.
  bool FirstMember() {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      Close();
      return false;
    }
    return Key();
  }

  // A key, white space and the colon.
  bool Key() {
    if (i_ >= s_.size() || s_[i_] != '"') return Fail("looking for beginning of object key string");
    if (!String()) return false;
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != ':') return Fail("after object key");
    ++i_;
    return true;
  }

  // One value at i_: a scalar whole, or the opening of a container.
  bool Value() {
    if (i_ >= s_.size()) return Fail("");
    switch (s_[i_]) {
      case '{':
      case '[':
        if (stack_.size() >= kMaxNestingDepth) return Fail("exceeded max depth");
        stack_.push_back(Add(static_cast<uint32_t>(i_), 0));
        opened_ = s_[i_++];  // the loop reads what follows the bracket
        return true;
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (s_[i_] == '-' || IsDigit(s_[i_])) return Number();
        return Fail("looking for beginning of value");
    }
  }

  bool Literal(std::string_view word) {
    const size_t start = i_;
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size() || s_[i_] != word[k]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting '";
        context += word[k];
        context += "')";
        return FailInToken(context);
      }
    }
    Add(static_cast<uint32_t>(start), static_cast<uint32_t>(word.size()));
    return true;
  }

  bool String() {
    const size_t start = i_;
    ++i_;
    bool decode = false;
    const size_t n = s_.size();
    for (;;) {
      if (i_ >= n) return Fail("");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        decode = true;
        ++i_;
        if (i_ >= n) return FailInToken("in string escape code");
        switch (s_[i_]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            ++i_;
            continue;
          case 'u':
            ++i_;
            for (int k = 0; k < 4; ++k, ++i_) {
              if (i_ >= n || HexDigit(s_[i_]) < 0) {
                return FailInToken("in \\u hexadecimal character escape");
              }
            }
            continue;
          default:
            return FailInToken("in string escape code");
        }
      }
      if (c < 0x20) return Fail("in string literal");
      if (c < 0x80) {
        ++i_;
        continue;
      }
      char32_t rune;
      const size_t len = DecodeRune(s_.substr(i_), &rune);
      if (len == 0) {
        decode = true;
        ++i_;
      } else {
        i_ += len;
      }
    }
    const uint32_t length = static_cast<uint32_t>(i_ - start - 1);
    ++i_;
    Add(static_cast<uint32_t>(start), length | (decode ? Document::kNeedsDecoding : 0));
    return true;
  }

  bool Number() {
    const size_t start = i_;
    const size_t n = s_.size();
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= n || !IsDigit(s_[i_])) return FailInToken("in numeric literal");
    }
    const size_t intStart = i_;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    const size_t intDigits = i_ - intStart;
    bool exponent = false;
    if (i_ < n && s_[i_] == '.') {
      ++i_;
      if (i_ >= n || !IsDigit(s_[i_])) {
        return FailInToken("after decimal point in numeric literal");
      }
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      exponent = true;
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n || !IsDigit(s_[i_])) return FailInToken("in exponent of numeric literal");
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    std::string_view literal = s_.substr(start, i_ - start);
    // The text is well formed; only its magnitude can still fail. The first such number is
    // reported once the whole text is known to parse. Without an exponent, fewer than 309
    // digits before the point always fit a double, so most numbers are never converted here.
    const bool mayOverflow = exponent || intDigits > 308;
    if (mayOverflow && rangeError_.empty() && !std::isfinite(ParseDouble(literal))) {
      rangeError_ =
          "json: cannot decode number " + std::string(literal) + " into value of type float64";
    }
    Add(static_cast<uint32_t>(start), static_cast<uint32_t>(literal.size()));
    return true;
  }

 public:
  // The double nearest to a well-formed literal; ±infinity when beyond the range.
  static double ParseDouble(std::string_view literal) {
    double v = 0;
    auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (r.ec == std::errc()) return v;
    // Out of range, one way or the other: strtod tells overflow (±HUGE_VAL) from
    // underflow (zero or a subnormal).
    std::string copy(literal);
    return std::strtod(copy.c_str(), nullptr);
  }

 private:
  std::string_view s_;
  Document& doc_;
  size_t i_ = 0;
  std::vector<uint32_t> stack_;  // open containers (node indices)
  char opened_ = 0;              // the bracket the last value opened, if any
  std::string error_;
  std::string rangeError_;
};

Document::~Document() = default;

namespace internal {

void* AllocateTable(size_t bytes) {
  if (bytes < kMappedTableBytes) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A fresh mapping costs a fault each page it touches, where a table reusing the heap's pages
  // cost none: huge pages, where the system gives them, make that a fault each 2 MiB. Without
  // them the table works as well.
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void FreeTable(void* p, size_t bytes) noexcept {
  if (bytes < kMappedTableBytes) return ::operator delete(p);
  ::munmap(p, bytes);
}

}  // namespace internal

Result<Document> ParseDocument(std::string_view text) {
  Document doc;
  doc.text_ = text;
  if (Error err = Parser(text, doc).Run()) return err;
  return doc;
}

// ---- Value ----------------------------------------------------------------------------------

Kind Value::Type() const {
  switch (doc_->text_[doc_->nodes_[index_].offset]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

uint32_t Value::End() const {
  const Document::Node& n = doc_->nodes_[index_];
  const char c = doc_->text_[n.offset];
  return c == '{' || c == '[' ? n.extent : index_ + 1;
}

bool Value::Bool() const { return doc_->text_[doc_->nodes_[index_].offset] == 't'; }

std::string_view Value::NumberText() const {
  const Document::Node& n = doc_->nodes_[index_];
  return doc_->text_.substr(n.offset, n.extent);
}

bool Value::IsIntegerLiteral() const {
  return NumberText().find_first_of(".eE") == std::string_view::npos;
}

double Value::Double() const { return Parser::ParseDouble(NumberText()); }

bool Value::IsWholeNumber() const {
  if (IsIntegerLiteral()) return true;
  const double d = Double();
  return std::trunc(d) == d;
}

std::optional<int64_t> Value::Int64() const {
  if (!IsIntegerLiteral()) return std::nullopt;
  std::string_view t = NumberText();
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string Value::String() const {
  std::string scratch;
  std::string_view v = StringView(scratch);
  if (v.data() == scratch.data()) return scratch;
  return std::string(v);
}

std::string_view Value::StringView(std::string& scratch) const {
  const Document::Node& n = doc_->nodes_[index_];
  std::string_view raw = doc_->text_.substr(n.offset + 1, n.extent & ~Document::kNeedsDecoding);
  if (!(n.extent & Document::kNeedsDecoding)) return raw;
  DecodeInto(raw, scratch);
  return scratch;
}

bool Value::StringEquals(std::string_view s) const {
  const Document::Node& n = doc_->nodes_[index_];
  if (!(n.extent & Document::kNeedsDecoding)) {
    return doc_->text_.substr(n.offset + 1, n.extent) == s;
  }
  std::string scratch;
  return StringView(scratch) == s;
}

MemberRange Value::Members() const {
  if (!IsObject()) return MemberRange(doc_, 0, 0);
  return MemberRange(doc_, index_ + 1, End());
}

ElementRange Value::Elements() const {
  if (!IsArray()) return ElementRange(doc_, 0, 0);
  return ElementRange(doc_, index_ + 1, End());
}

size_t Value::Size() const {
  size_t n = 0;
  if (IsObject()) {
    for (Member m : Members()) (void)m, ++n;
  } else if (IsArray()) {
    for (Value v : Elements()) (void)v, ++n;
  }
  return n;
}

std::optional<Value> Value::Find(std::string_view key) const {
  std::optional<Value> found;
  for (Member m : Members()) {
    if (m.key.StringEquals(key)) found = m.value;
  }
  return found;
}

}  // namespace velto::json
