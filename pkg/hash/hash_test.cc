/*
 * Checks Sha256 against fixed digests and under concurrent calls from several threads.
 */
#include "pkg/hash/hash.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velto::hash {
namespace {

TEST(Hash, KnownDigests) {
  struct Case {
    // A std::string built with an explicit length, so that "a\0b" keeps its NUL and all 3 bytes
    // are hashed.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {std::string("a\0b", 3), "WbJxrhu8sdMdQZKYF/Sxb7Q5608xUgta0dXOmJIKcTg="},
  };
  for (const auto& c : cases) {
    std::string got = Sha256(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), 44u);
  }
}

TEST(Hash, SameAnswerOnEveryThread) {
  const std::string want = Sha256("sk_live_abc");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The comparison binds tighter than +=, so each mismatch adds 1 to the shared count.
      for (int j = 0; j < 1000; ++j) wrong += Sha256("sk_live_abc") != want;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velto::hash
