// libFuzzer target for the redaction of logged bodies: any bytes redact without a crash, and
// any text sent as the string value of "key" or "plaintext" (JSON-escaped, as a client would
// send it) never survives redaction, whole or cut short anywhere inside the string.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/zen/redact.h"

namespace {

// Cuts tried per input: every one for short secrets, evenly spread for long ones.
constexpr size_t kMaxCuts = 256;

// JSON string escaping as a client would do it (kept here so the target needs nothing else).
void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)velto::zen::Redact(in);

  std::string body = "{\"plaintext\" : ";
  AppendString(body, in);
  body += ",\n\"nested\":{\"key\":";
  AppendString(body, in);
  body += "}}";
  if (velto::zen::Redact(body) !=
      "{\"plaintext\": \"[REDACTED]\",\n\"nested\":{\"key\": \"[REDACTED]\"}}") {
    std::abort();
  }

  // The same body cut anywhere inside the first string (a client that cut its body): the
  // rest is the secret, and none of it survives.
  const size_t open = body.find('"', body.find(':')) + 1;
  const size_t close = body.find(",\n\"nested\"") - 1;  // the string's closing quote
  const size_t step = std::max<size_t>(1, (close - open) / kMaxCuts);
  for (size_t cut = open; cut < close; cut += step) {
    if (velto::zen::Redact(std::string_view(body).substr(0, cut)) !=
        "{\"plaintext\": \"[REDACTED]\"") {
      std::abort();
    }
  }
  return 0;
}
