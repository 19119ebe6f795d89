#include "pkg/zen/redact.h"

#include <re2/re2.h>

namespace velto::zen {
namespace {

struct Rule {
  RE2 pattern;
  std::string replacement;
  std::string_view needle;  // the quoted member name: no match without it
};

RE2::Options BytesOptions() {
  // Bodies are arbitrary bytes: match byte by byte rather than as UTF-8.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::string MemberPattern(std::string_view key) {
  return "\"" + std::string(key) +
         "\"[ \\t\\n\\f\\r]*:[ \\t\\n\\f\\r]*\"(?:[^\"\\\\]|\\\\[^\\n])*\"";
}

const Rule kRules[] = {
    {RE2(MemberPattern("key"), BytesOptions()), "\"key\": \"[REDACTED]\"", "\"key\""},
    {RE2(MemberPattern("plaintext"), BytesOptions()), "\"plaintext\": \"[REDACTED]\"",
     "\"plaintext\""},
};

}  // namespace

std::string Redact(std::string_view body) {
  std::string out(body);
  for (const Rule& rule : kRules) {
    // The quick test spares the rewrite of bodies without the key at all.
    if (out.find(rule.needle) == std::string::npos) continue;
    RE2::GlobalReplace(&out, rule.pattern, rule.replacement);
  }
  return out;
}

}  // namespace velto::zen
