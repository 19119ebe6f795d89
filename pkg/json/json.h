// The system's JSON encoder: compact output, members in the order they are written,
// "<", ">" and "&" written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD, numbers in their shortest round-trip form. Every JSON text the
// server writes (answers, health routes, logs of JSON values, cache dumps) goes through it,
// so callers and tests can rely on one exact form.
//
//   json::Writer w;
//   w.BeginObject();
//   w.Key("status"); w.String("ok");
//   w.Key("checks"); w.BeginArray(); w.EndArray();
//   w.EndObject();
//   std::string body = w.Take();   // {"status":"ok","checks":[]}
//
// Request bodies are decoded by ParseDocument (document.h): linear time, bounded nesting, a
// compact table. Parse below builds a nlohmann::json tree, for the system's own trusted texts
// (cached rows, peer error bodies), not for what a client sends. Writer is thread-compatible.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace velto::json {

// Appends `s` as a quoted, escaped JSON string to `out`.
void AppendString(std::string& out, std::string_view s);
// Appends a number in the shortest form that reads back to the same double.
void AppendDouble(std::string& out, double v);

class Writer {
 public:
  // Room taken at once: most documents are small answers, written without regrowing.
  static constexpr size_t kInitialCapacity = 256;

  Writer() { out_.reserve(kInitialCapacity); }
  explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);
  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Writes an already encoded JSON text as one value (trusted input only).
  void Raw(std::string_view encoded);
  // Writes a decoded JSON value in the system's form (object members in stored order).
  void Value(const nlohmann::ordered_json& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  void Open(char c);
  void Close(char c);
  // Whether the innermost open container has no member yet.
  bool FirstAtTop() const;
  void SetFirstAtTop(bool first);

  std::string out_;
  // Per open container, innermost last: no member written yet. The first 64 levels are bits
  // of `shallow_`; deeper ones, which only decoded input reaches, live in `deep_`.
  size_t depth_ = 0;
  uint64_t shallow_ = 0;
  std::vector<bool> deep_;
  bool after_key_ = false;
};

// Encodes one decoded value in the system's form.
std::string Encode(const nlohmann::ordered_json& v);

// Parses a JSON text into a tree. Every fault, a number beyond a double included, is an
// error "invalid JSON: <what the library says>", never an exception. Not for request bodies:
// its objects cost time quadratic in their members.
Result<nlohmann::ordered_json> Parse(std::string_view text);

}  // namespace velto::json
