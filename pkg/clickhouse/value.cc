/*
 * Converts between Value and the server's text in both directions. Going out, Render walks a Value
 * recursively and yields either a statement literal or parameter text. Coming in, ParseTypeAt
 * turns a type name into a tree of Type, and ParseField reads a field by that tree: QuotedReader
 * takes arrays, maps and tuples, and Scalar takes the rest and the leaves inside them. Both
 * recursive parsers count their depth against kMaxNesting and return an Error on input they cannot
 * read. The tree should come from ParseType, since the reader indexes args without checking their
 * number.
 */
#include "pkg/clickhouse/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "pkg/base/strings.h"

namespace velto::clickhouse {
namespace {

// Nesting limit of type names and of array/map/tuple values; the server's own types stay
// far below it, and it keeps a hostile answer from exhausting the stack.
constexpr int kMaxNesting = 32;

// Escaping the quote and the backslash keeps the content from ending the literal early: it's
// becomes 'it\'s'. Bytes without a case of their own, UTF-8 sequences included, pass through
// unchanged.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
}

std::string FormatDouble(double d) {
  // NaN and the infinities are spelled out here in the forms that Scalar accepts back.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument to_chars writes the shortest text that reads back as the same
  // double, so 0.1 stays 0.1, whatever the locale. Such a text fits well within 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

// The literal flag changes the result for a top-level string alone: a'b stays a'b as parameter
// text and becomes 'a\'b' as a literal. Null, booleans and numbers look the same either way.
std::string Render(const Value& value, bool literal) {
  struct Visitor {
    bool literal;
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(const std::string& s) const {
      if (!literal) return s;
      std::string out;
      AppendQuoted(out, s);
      return out;
    }
    std::string operator()(const Array& a) const {
      std::string out = "[";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ", ";
        // Elements are rendered as literals even for parameter text, because an unquoted string
        // holding a comma or bracket would blur the element borders.
        out += Render(a[i], true);
      }
      return out + "]";
    }
    std::string operator()(const MapEntries& m) const {
      std::string out = "{";
      for (size_t i = 0; i < m.size(); ++i) {
        if (i > 0) out += ", ";
        out += Render(m[i].first, true) + ": " + Render(m[i].second, true);
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{literal}, value.v);
}

// Splits "A, B(C, D), 'x,y'" at top-level commas.
std::vector<std::string_view> SplitArgs(std::string_view s) {
  // In the example above, the comma after A splits, the one between C and D is skipped at depth 1,
  // and the one between x and y is skipped as quoted, which gives three parts. The parts are views
  // into s and live no longer than its text.
  std::vector<std::string_view> out;
  int depth = 0;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // The character after a backslash is skipped, so an escaped quote does not end the quoted
      // part.
      if (c == '\\')
        ++i;
      else if (c == '\'')
        quoted = false;
      continue;
    }
    if (c == '\'')
      quoted = true;
    else if (c == '(')
      ++depth;
    else if (c == ')')
      --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(Trim(s.substr(start, i - start), " "));
      start = i + 1;
    }
  }
  // The last part has no comma after it, so it is added here; an empty input thus gives one empty
  // part.
  out.push_back(Trim(s.substr(start), " "));
  return out;
}

Result<Type> ParseTypeAt(std::string_view name, int depth) {
  // ParseType starts at depth 0, so a name at depth 32 is still read and one at depth 33 is
  // refused.
  if (depth > kMaxNesting) return errors::New("clickhouse: type nested too deeply");
  name = Trim(name, " ");
  Type type;
  type.name = std::string(name);
  std::string_view base = name;
  std::string_view inner;
  if (size_t open = name.find('('); open != std::string_view::npos) {
    if (name.back() != ')') return errors::New("clickhouse: malformed type " + type.name);
    base = name.substr(0, open);
    // The length leaves out the base, the opening and the closing parenthesis: Array(Int8) has 11
    // characters and its parenthesis at 5, so inner is the 4 characters Int8.
    inner = name.substr(open + 1, name.size() - open - 2);
  }
  auto child = [&](std::string_view arg) { return ParseTypeAt(arg, depth + 1); };
  if (base == "Nullable" || base == "LowCardinality") {
    auto t = child(inner);
    if (!t.ok()) return t.error();
    // The wrapper adds no level to the tree: Nullable(Int64) is the Int64 type with nullable set
    // and the full outer name. LowCardinality keeps the child's flag, so
    // LowCardinality(Nullable(String)) is still nullable.
    Type out = std::move(*t);
    if (base == "Nullable") out.nullable = true;
    out.name = type.name;
    return out;
  }
  if (base == "Array" || base == "Map" || base == "Tuple") {
    type.kind = base == "Array" ? Type::kArray : base == "Map" ? Type::kMap : Type::kTuple;
    for (std::string_view arg : SplitArgs(inner)) {
      // Named tuple elements: "name Type".
      if (type.kind == Type::kTuple) {
        size_t space = arg.find(' ');
        size_t paren = arg.find('(');
        // A space counts as the end of an element name when it comes before any parenthesis: "id
        // Int8" becomes "Int8", while "Map(String, Int8)" is left whole because its space comes
        // later.
        if (space != std::string_view::npos && (paren == std::string_view::npos || space < paren)) {
          arg = arg.substr(space + 1);
        }
      }
      auto t = child(arg);
      if (!t.ok()) return t.error();
      type.args.push_back(std::move(*t));
    }
    // An array needs one argument and a map two; a tuple takes as many as it lists.
    size_t want = type.kind == Type::kArray ? 1 : type.kind == Type::kMap ? 2 : type.args.size();
    if (type.args.size() != want || want == 0) {
      return errors::New("clickhouse: malformed type " + type.name);
    }
    return type;
  }
  if (base == "Int8" || base == "Int16" || base == "Int32" || base == "Int64") {
    type.kind = Type::kInt;
  } else if (base == "UInt8" || base == "UInt16" || base == "UInt32" || base == "UInt64") {
    type.kind = Type::kUInt;
  } else if (base == "Float32" || base == "Float64") {
    type.kind = Type::kFloat;
  } else if (base == "Bool") {
    type.kind = Type::kBool;
  } else if (base == "Nothing") {
    type.kind = Type::kNothing;
  } else {
    type.kind = Type::kText;  // String, FixedString, dates, UUID, Enum, Decimal, Int128 ...
  }
  return type;
}

// Reads one unquoted, already unescaped text by the kind of its type. A break out of the switch
// leads to the shared error at the end.
Result<Value> Scalar(const Type& type, std::string_view text) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  switch (type.kind) {
    case Type::kInt: {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(b, e, i);
      // Text left over, as in 12x, is refused just like empty text or a number outside 64 bits.
      // The declared width plays no part: Int8 and Int64 are read alike.
      if (ec != std::errc() || p != e) break;
      return Value(i);
    }
    case Type::kUInt: {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(b, e, u);
      // A minus sign is not accepted for an unsigned target, so -1 ends in the error instead of
      // wrapping around.
      if (ec != std::errc() || p != e) break;
      return Value(u);
    }
    case Type::kFloat: {
      // These names are matched first because from_chars does not take a leading plus sign, as in
      // +inf.
      if (text == "inf" || text == "+inf") return Value(std::numeric_limits<double>::infinity());
      if (text == "-inf") return Value(-std::numeric_limits<double>::infinity());
      if (text == "nan" || text == "-nan") return Value(std::numeric_limits<double>::quiet_NaN());
      double d = 0;
      auto [p, ec] = std::from_chars(b, e, d);
      if (ec != std::errc() || p != e) break;
      return Value(d);
    }
    case Type::kBool:
      if (text == "true" || text == "1") return Value(true);
      if (text == "false" || text == "0") return Value(false);
      break;
    case Type::kNothing:
      return Value();
    default:
      return Value(std::string(text));
  }
  // The quoted text is cut to 64 bytes so that a huge field does not fill the error message.
  return errors::New("clickhouse: cannot read \"" + std::string(text.substr(0, 64)) + "\" as " +
                     type.name);
}

// The character a backslash escape stands for in the text forms of values: \n, \t, \r, \0,
// \b, \f, and any other character for itself (\\, \' among them).
char Unescaped(char x) {
  switch (x) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case '0':
      return '\0';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    default:
      return x;
  }
}

// Reads the quoted form used inside arrays, maps and tuples: 'text' with backslash
// escapes, NULL, numbers, nested [..], {..} and (..).
class QuotedReader {
 public:
  // Keeps a view, so the text must outlive the reader; the values it returns own their strings.
  explicit QuotedReader(std::string_view s) : s_(s) {}

  // Reads one value at pos_ and leaves pos_ just behind it, where ReadList and ReadMap look for a
  // separator. They call back with depth + 1, which bounds the recursion.
  Result<Value> Read(const Type& type, int depth) {
    if (depth > kMaxNesting) return Fail("value nested too deeply");
    SkipSpaces();
    // The bare word is tested before the kind, so null can take the place of a list or map too. A
    // text 'NULL' starts with a quote and does not match.
    if (s_.substr(pos_, 4) == "NULL") {
      pos_ += 4;
      return Value();
    }
    switch (type.kind) {
      case Type::kArray:
        return ReadList(type, '[', ']', depth);
      case Type::kTuple:
        return ReadList(type, '(', ')', depth);
      case Type::kMap:
        return ReadMap(type, depth);
      default:
        break;
    }
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      auto text = ReadQuoted();
      if (!text.ok()) return text.error();
      return type.kind == Type::kText ? Value(std::move(*text)) : Scalar(type, *text);
    }
    size_t start = pos_;
    // A bare value runs up to the next separator or closing bracket. The colon is among them for
    // map keys: in {1:2} the key stops at 1.
    while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ']' && s_[pos_] != ')' &&
           s_[pos_] != '}' && s_[pos_] != ':') {
      ++pos_;
    }
    return Scalar(type, Trim(s_.substr(start, pos_ - start), " "));
  }

  bool AtEnd() {
    SkipSpaces();
    return pos_ == s_.size();
  }

 private:
  Error Fail(std::string_view what) {
    return errors::New("clickhouse: malformed value: " + std::string(what));
  }
  void SkipSpaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // Skips spaces even when c does not follow, so callers can try one character after another:
  // first the closing bracket, then the comma.
  bool Eat(char c) {
    SkipSpaces();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<std::string> ReadQuoted() {
    std::string out;
    // Read has already seen the quote at pos_, so it is passed over unchecked.
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\'') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the very last character has nothing to escape, so the string counts as
      // unterminated.
      if (pos_ >= s_.size()) break;
      out += Unescaped(s_[pos_++]);
    }
    return Fail("unterminated string");
  }

  Result<Value> ReadList(const Type& type, char open, char close, int depth) {
    if (!Eat(open)) return Fail(std::string("expected ") + open);
    Array items;
    // The empty list is handled up front, because the loop expects a value before it looks for a
    // closing bracket.
    if (Eat(close)) return Value(std::move(items));
    for (size_t i = 0;; ++i) {
      // Array elements share one type, while tuple elements take theirs by position; min keeps the
      // index within args.
      const Type& element =
          type.kind == Type::kArray ? type.args[0] : type.args[std::min(i, type.args.size() - 1)];
      auto v = Read(element, depth + 1);
      if (!v.ok()) return v.error();
      items.push_back(std::move(*v));
      if (Eat(close)) return Value(std::move(items));
      if (!Eat(',')) return Fail("expected , or " + std::string(1, close));
    }
  }

  Result<Value> ReadMap(const Type& type, int depth) {
    if (!Eat('{')) return Fail("expected {");
    MapEntries entries;
    if (Eat('}')) return Value(std::move(entries));
    for (;;) {
      auto k = Read(type.args[0], depth + 1);
      if (!k.ok()) return k.error();
      if (!Eat(':')) return Fail("expected :");
      auto v = Read(type.args[1], depth + 1);
      if (!v.ok()) return v.error();
      // Entries are appended as read, so their order is kept and repeated keys stay separate
      // entries.
      entries.emplace_back(std::move(*k), std::move(*v));
      if (Eat('}')) return Value(std::move(entries));
      if (!Eat(',')) return Fail("expected , or }");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string Literal(const Value& value) { return Render(value, true); }
std::string ParameterText(const Value& value) { return Render(value, false); }

Result<Type> ParseType(std::string_view name) { return ParseTypeAt(name, 0); }

std::string UnescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    // A lone backslash at the end of the field is kept as it is, which also keeps the read of the
    // next character in range.
    if (c != '\\' || i + 1 == field.size()) {
      out += c;
      continue;
    }
    out += Unescaped(field[++i]);
  }
  return out;
}

Result<Value> ParseField(const Type& type, std::string_view field) {
  // The null marker is tested on the raw field, since unescaping would reduce it to a plain N.
  if (field == "\\N") {
    if (type.nullable || type.kind == Type::kNothing) return Value();
    // A non-nullable text column can hold the two characters \N only escaped as \\N.
  }
  std::string text = UnescapeField(field);
  if (type.kind == Type::kArray || type.kind == Type::kMap || type.kind == Type::kTuple) {
    QuotedReader reader(text);
    auto v = reader.Read(type, 0);
    if (!v.ok()) return v.error();
    // Read stops after one complete value, so this refuses input such as [1]x; trailing spaces are
    // allowed.
    if (!reader.AtEnd()) return errors::New("clickhouse: trailing text after " + type.name);
    return v;
  }
  return Scalar(type, text);
}

std::string_view KindName(const Value& value) {
  // The order must match the alternatives of Value::Variant, because the variant index picks the
  // name. A tuple is held as an Array and is named so.
  static constexpr std::string_view kNames[] = {"Null",    "Bool",   "Int64", "UInt64",
                                                "Float64", "String", "Array", "Map"};
  return kNames[value.v.index()];
}

}  // namespace velto::clickhouse
