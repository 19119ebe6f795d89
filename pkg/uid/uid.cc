#include "pkg/uid/uid.h"

#include <cstdint>

#include "pkg/base/xoshiro.h"

namespace velto::uid {

std::string New(Prefix prefix, size_t length) {
  thread_local Xoshiro256 rng;
  std::string out;
  out.reserve(prefix.size() + 1 + length);
  if (!prefix.empty()) {
    out.append(prefix);
    out += '_';
  }
  // Six random bits per character; values 62 and 63 are rejected so every character is
  // equally likely.
  uint64_t bits = 0;
  int left = 0;
  while (length > 0) {
    if (left < 6) {
      bits = rng.Next();
      left = 64;
    }
    auto v = static_cast<size_t>(bits & 63);
    bits >>= 6;
    left -= 6;
    if (v >= kAlphabet.size()) continue;
    out += kAlphabet[v];
    --length;
  }
  return out;
}

}  // namespace velto::uid
