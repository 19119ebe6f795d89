#include "pkg/zen/redact.h"

#include <re2/re2.h>

#include <algorithm>

#include "pkg/base/escape.h"

namespace velto::zen {
namespace {

struct Rule {
  RE2 pattern;
  // The same member whose string never closes: it runs to the end of the body.
  RE2 unclosed;
  std::string replacement;
  std::string_view name;  // the member name: no match without it in quotes, however spelled
};

// Where the spelling of `name` that starts at `at` ends, or npos: each character written as
// itself or as a \u escape (hex digits in either case), which a JSON reader reads the same.
size_t SpelledNameEnd(std::string_view body, size_t at, std::string_view name) {
  for (char c : name) {
    if (at < body.size() && body[at] == c) {
      ++at;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (body.size() - std::min(at, body.size()) < 6 || body.compare(at, 4, "\\u00") != 0 ||
        HexDigit(body[at + 4]) != u >> 4 || HexDigit(body[at + 5]) != (u & 15)) {
      return std::string_view::npos;
    }
    at += 6;
  }
  return at;
}

// Whether `body` holds `name` in double quotes, however it is spelled. Looks for the name
// and its closing quote first, which are rarer in JSON than the opening quote that every
// string starts with; only a body with a \u escape can spell it otherwise.
bool HasQuotedName(std::string_view body, std::string_view name) {
  for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    size_t end = at + name.size();
    if (at > 0 && body[at - 1] == '"' && end < body.size() && body[end] == '"') return true;
  }
  if (body.find("\\u00") == std::string_view::npos) return false;
  for (size_t at = body.find('"'); at != std::string_view::npos; at = body.find('"', at + 1)) {
    size_t end = SpelledNameEnd(body, at + 1, name);
    if (end < body.size() && body[end] == '"') return true;
  }
  return false;
}

RE2::Options BytesOptions() {
  // Bodies are arbitrary bytes: match byte by byte rather than as UTF-8.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The name as a pattern: each character as itself or as its \u escape, so that the rule
// meets the member a JSON reader meets ("k\u0065y" is "key"), in a body that parses or not.
std::string NamePattern(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += "(?:";
    out += c;  // the names are lower-case letters: nothing to quote
    out += "|\\\\u00";
    for (int digit : {u >> 4, u & 15}) {
      const char lower = kHex[digit];
      if (lower >= 'a') {
        out += '[';
        out += lower;
        out += static_cast<char>(lower - 'a' + 'A');
        out += ']';
      } else {
        out += lower;
      }
    }
    out += ')';
  }
  return out;
}

// The name in quotes, the colon with optional white space around it, the opening quote
// and the string's characters, up to where the string would close.
std::string MemberStart(std::string_view key) {
  return "\"" + NamePattern(key) + "\"[ \\t\\n\\f\\r]*:[ \\t\\n\\f\\r]*\"(?:[^\"\\\\]|\\\\[^\\n])*";
}

std::string MemberPattern(std::string_view key) { return MemberStart(key) + "\""; }

// Where the string stops without its closing quote: at the end of the body, at a backslash
// that ends the body, or at a backslash before a line feed (which takes nothing with it, so
// the string never closes, and all that follows belongs to it).
std::string UnclosedMemberPattern(std::string_view key) {
  return MemberStart(key) + "(?:\\\\(?:\\n(?s:.*))?)?\\z";
}

Rule MakeRule(std::string_view key) {
  return Rule{RE2(MemberPattern(key), BytesOptions()),
              RE2(UnclosedMemberPattern(key), BytesOptions()),
              "\"" + std::string(key) + "\": \"[REDACTED]\"", key};
}

const Rule kRules[] = {MakeRule("key"), MakeRule("plaintext")};

}  // namespace

std::string_view Redact(std::string_view body, std::string& scratch) {
  bool copied = false;
  for (const Rule& rule : kRules) {
    std::string_view current = copied ? std::string_view(scratch) : body;
    // The quick test spares the rewrite of bodies without the key at all.
    if (!HasQuotedName(current, rule.name)) continue;
    if (!copied) {
      scratch.assign(body);
      copied = true;
    }
    RE2::GlobalReplace(&scratch, rule.pattern, rule.replacement);
    // Every member that closes is replaced by now, so what is left of the name can only
    // start a string cut short (a client that cut its body): it is a secret all the same.
    RE2::Replace(&scratch, rule.unclosed, rule.replacement);
  }
  return copied ? std::string_view(scratch) : body;
}

std::string Redact(std::string_view body) {
  std::string scratch;
  std::string_view out = Redact(body, scratch);
  if (out.data() == scratch.data()) return scratch;
  return std::string(out);
}

}  // namespace velto::zen
