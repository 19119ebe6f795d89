// libFuzzer target for the redaction of logged bodies: any bytes redact without a crash, and
// the secret never appears in the output. The input is the secret, sent as the string value
// of "key" or "plaintext" under a spelling of the name the input picks (each character as
// itself or as a \u escape, which a JSON reader reads the same):
//   - JSON-escaped, as a client would send it, whole or cut short anywhere inside the string;
//   - raw, as a broken client might: its bytes as they are (not UTF-8, line feeds, backslashes
//     that escape what follows or end the string at a line feed), with only its double
//     quotes left out, so that the string is the secret's to its end or to the body's.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/zen/redact.h"
#include "tools/fuzz/check.h"

namespace {

using velto::fuzz::Check;

// Cuts tried per input: every one for short secrets, evenly spread for long ones.
constexpr size_t kMaxCuts = 256;
// A shorter secret may be part of the redacted text itself ("key", "[REDACTED]").
constexpr size_t kMinSecretToLookFor = 4;

constexpr char kHex[] = "0123456789abcdef";

// JSON string escaping as a client would do it (kept here so the target needs nothing else).
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// `name` in double quotes, its i-th character written as a \u escape when bit i of `bits` is
// set (upper-case hex digits when bit 15 is).
std::string Spelled(std::string_view name, uint32_t bits) {
  std::string out = "\"";
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((bits >> i & 1) == 0) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u00";
    for (int digit : {c >> 4, c & 15}) {
      char h = kHex[digit];
      if ((bits >> 15 & 1) != 0 && h >= 'a') h = static_cast<char>(h - 'a' + 'A');
      out += h;
    }
  }
  return out + "\"";
}

// What every output is made of when redaction works.
constexpr std::string_view kRedacted =
    "{\"plaintext\": \"[REDACTED]\",\n\"nested\":{\"key\": \"[REDACTED]\"}}";

// The oracle every output answers to: the secret is not in it, unless the redaction's own
// text holds it. The exact outputs are checked too; this one names the property itself.
void SecretAbsent(std::string_view out, std::string_view secret) {
  if (secret.size() < kMinSecretToLookFor || kRedacted.find(secret) != std::string_view::npos) {
    return;
  }
  Check(out.find(secret) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)velto::zen::Redact(in);

  uint32_t bits = 0;
  for (size_t i = 0; i < std::min<size_t>(in.size(), 4); ++i) {
    bits = bits << 8 | static_cast<unsigned char>(in[i]);
  }
  const std::string key = Spelled("key", bits), plaintext = Spelled("plaintext", bits >> 3);

  std::string body = "{" + plaintext + " : ";
  AppendString(body, in);
  body += ",\n\"nested\":{" + key + ":";
  AppendString(body, in);
  body += "}}";
  const std::string out = velto::zen::Redact(body);
  Check(out == kRedacted);
  std::string escaped;
  AppendString(escaped, in);
  SecretAbsent(out, std::string_view(escaped).substr(1, escaped.size() - 2));

  // The same body cut anywhere inside the first string (a client that cut its body): the
  // rest is the secret, and none of it survives.
  const size_t open = body.find(':', plaintext.size()) + 3;  // past ` : "`
  const size_t close = body.find(",\n\"nested\"") - 1;        // the string's closing quote
  const size_t step = std::max<size_t>(1, (close - open) / kMaxCuts);
  for (size_t cut = open; cut < close; cut += step) {
    const std::string_view sent = std::string_view(body).substr(0, cut);
    const std::string cutOut = velto::zen::Redact(sent);
    Check(cutOut == "{\"plaintext\": \"[REDACTED]\"");
    SecretAbsent(cutOut, sent.substr(open));
  }

  // The secret's raw bytes: the string closes after them, or (a backslash at their end, or
  // one before a line feed) never does, and the rest of the body is the secret's.
  std::string raw(in);
  raw.erase(std::remove(raw.begin(), raw.end(), '"'), raw.end());
  const std::string rawOut = velto::zen::Redact("{" + key + ":\"" + raw + "\"}");
  Check(rawOut == "{\"key\": \"[REDACTED]\"}" || rawOut == "{\"key\": \"[REDACTED]\"");
  SecretAbsent(rawOut, raw);
  return 0;
}
