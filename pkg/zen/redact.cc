#include "pkg/zen/redact.h"

#include <re2/re2.h>

namespace velto::zen {
namespace {

struct Rule {
  RE2 pattern;
  // The same member whose string never closes: it runs to the end of the body.
  RE2 unclosed;
  std::string replacement;
  std::string_view name;  // the member name: no match without it, quoted
};

// Whether `body` holds `name` in double quotes. Looks for the name and its closing quote,
// which are rarer in JSON than the opening quote that every string starts with.
bool HasQuotedName(std::string_view body, std::string_view name) {
  for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    size_t end = at + name.size();
    if (at > 0 && body[at - 1] == '"' && end < body.size() && body[end] == '"') return true;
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

// The name in quotes, the colon with optional white space around it, the opening quote
// and the string's characters, up to where the string would close.
std::string MemberStart(std::string_view key) {
  return "\"" + std::string(key) + "\"[ \\t\\n\\f\\r]*:[ \\t\\n\\f\\r]*\"(?:[^\"\\\\]|\\\\[^\\n])*";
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
