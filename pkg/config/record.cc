#include "pkg/config/record.h"

namespace velto::config::internal {

std::string ChildKey(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

Error DecodeError(const Value& v, std::string_view keyPath, std::string_view message) {
  return errors::New("line " + std::to_string(v.line) + ", column " + std::to_string(v.column) +
                     ": " + std::string(keyPath) + ": " + std::string(message));
}

Error WrongKind(const Value& v, std::string_view keyPath, std::string_view want) {
  // Names the kinds only: the value itself may be a secret.
  return DecodeError(v, keyPath,
                     "expected " + std::string(want) + ", got " + std::string(KindName(v.kind)));
}

}  // namespace velto::config::internal
