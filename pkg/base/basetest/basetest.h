// Test support for every package: waiting for what another thread does.
//
//   EXPECT_TRUE(basetest::Eventually([&] { return runs.load() >= 3; }));
#pragma once

#include <chrono>
#include <thread>

namespace velto::basetest {

// Polls `pred` every 5 ms until it holds or `within` has passed; generous by default, since
// CI machines are slow. True when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration within = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velto::basetest
