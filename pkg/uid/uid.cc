#include "pkg/uid/uid.h"

#include <sys/random.h>

#include <cstdint>
#include <random>

namespace velto::uid {
namespace {

// xoshiro256**: small, fast, and good enough for identifiers.
class Xoshiro {
 public:
  Xoshiro() {
    uint64_t seed[4] = {};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      std::random_device rd;
      for (auto& s : seed) s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    for (int i = 0; i < 4; ++i) s_[i] = seed[i] | (i == 0 ? 1 : 0);  // never all zero
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

}  // namespace

std::string New(Prefix prefix, size_t length) {
  thread_local Xoshiro rng;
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
