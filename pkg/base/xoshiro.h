// Xoshiro256: xoshiro256**, a small fast generator for identifiers that must be unique, not
// secret. Each instance seeds itself from the kernel's entropy; keep one per thread.
//
//   thread_local Xoshiro256 rng;
//   uint64_t bits = rng.Next();
//
// Thread-compatible.
#pragma once

#include <cstdint>

namespace velto {

class Xoshiro256 {
 public:
  Xoshiro256();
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

}  // namespace velto
