// Test support for every package: waiting for what another thread does, and which sanitizer
// the test runs under.
//
//   EXPECT_TRUE(basetest::Eventually([&] { return runs.load() >= 3; }));
//   if (basetest::kUnderThreadSanitizer) GTEST_SKIP() << "...";
#pragma once

#include <chrono>
#include <thread>

namespace velto::basetest {

// g++ names a sanitizer build by a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// How long a test waits for what must happen. It only bounds a hang: CI shares its machine,
// and under a sanitizer at a load of 30 a thread can wait seconds for a processor.
inline constexpr std::chrono::seconds kHangBound{60};

// Polls `pred` every 5 ms until it holds or `within` has passed. True when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration within = kHangBound) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velto::basetest
