/*
 * Splits a raw query string into decoded names with their values, finds the values of one name,
 * and builds the error for a value that does not convert. The binding templates in query.h parse
 * once, then look up each field by its tag's name, and ask for an error only when a conversion
 * fails.
 */
#include "pkg/zen/query.h"

#include <algorithm>

#include "pkg/base/escape.h"
#include "pkg/zen/session.h"

namespace velto::zen {
namespace {

bool QueryUnescape(std::string_view in, std::string& out) {
  return PercentDecode(in, out, PlusSign::kSpace);
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::string key, value;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Skips empty pairs, as in "a=1&&b=2"; a ";" costs only the pair that holds it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Only the first "=" splits: "a=b=c" gives "a" the value "b=c", and a bare "a" gives it an
    // empty value.
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(k, key) || !QueryUnescape(v, value)) continue;
    // Names are compared after decoding, so "a=1&b=2&%61=3" yields a with 1 and 3, then b with 2.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it == out.end()) {
      out.emplace_back(key, std::vector<std::string>{value});
    } else {
      it->second.push_back(value);
    }
  }
  return out;
}

namespace internal {

const std::vector<std::string>* QueryValues(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& q, std::string_view name) {
  for (const auto& [k, vs] : q) {
    // Points into `q`, so the result is valid only while `q` lives unchanged.
    if (k == name) return &vs;
  }
  return nullptr;
}

// Without a comma, find gives npos and substr keeps the whole tag.
std::string_view TagName(std::string_view tag) { return tag.substr(0, tag.find(',')); }

Error QueryParseError(std::string_view name, std::string_view kind, bool item, ParseOutcome outcome,
                      std::string_view value) {
  // A kind other than the three named here, such as "float", takes the floating point wording,
  // here and in the public text.
  std::string fn = kind == "boolean"            ? "ParseBool"
                   : kind == "integer"          ? "ParseInt"
                   : kind == "unsigned integer" ? "ParseUint"
                                                : "ParseFloat";
  // The rejected value is quoted only in this cause; the internal and public texts name just the
  // parameter.
  Error cause =
      errors::New("strconv." + fn + ": parsing \"" + std::string(value) + "\": " +
                  (outcome == ParseOutcome::kRange ? "value out of range" : "invalid syntax"));
  std::string n(name);
  std::string internal = item ? "could not parse item in " + n + " as " + std::string(kind)
                              : "could not parse " + n + " as " + std::string(kind);
  std::string pub;
  if (kind == "boolean") {
    pub =
        item ? "All items in query parameter '" + n + "' must be valid boolean values (true/false)."
             : "The query parameter '" + n + "' must be a valid boolean value (true/false).";
  } else if (kind == "integer") {
    pub = item ? "All items in query parameter '" + n + "' must be valid integers."
               : "The query parameter '" + n + "' must be a valid integer.";
  } else if (kind == "unsigned integer") {
    pub = item ? "All items in query parameter '" + n + "' must be valid unsigned integers."
               : "The query parameter '" + n + "' must be a valid unsigned integer.";
  } else {
    pub = item ? "All items in query parameter '" + n + "' must be valid floating point numbers."
               : "The query parameter '" + n + "' must be a valid floating point number.";
  }
  if (outcome == ParseOutcome::kRange) {
    // A number the field cannot hold is the caller's mistake, answered as invalid input.
    return fault::Wrap(cause, fault::Code(codes::App.Validation.InvalidInput.URN()),
                       fault::Internal(internal), fault::Public(pub));
  }
  // A syntax error gets no code here, unlike the range error above.
  return fault::Wrap(cause, fault::Internal(internal), fault::Public(pub));
}

}  // namespace internal

}  // namespace velto::zen
