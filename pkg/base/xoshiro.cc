/*
 * Seeds the generator from getrandom, or from std::random_device when that fails or returns too
 * few bytes.
 */
#include "pkg/base/xoshiro.h"

#include <sys/random.h>

#include <random>

namespace velto {

Xoshiro256::Xoshiro256() {
  uint64_t seed[4] = {};
  if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    std::random_device rd;
    for (auto& s : seed) s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  // From an all-zero state Next would return 0 forever.
  for (int i = 0; i < 4; ++i) s_[i] = seed[i] | (i == 0 ? 1 : 0);  // never all zero
}

}  // namespace velto
