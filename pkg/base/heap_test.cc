#include "pkg/base/heap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/basetest/basetest.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

// The process's resident set in bytes.
size_t Rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A burst of blocks, each followed by a small one that stays: once the blocks are freed the
// allocator keeps their pages (no free block reaches the top of the heap, where it would trim
// by itself) until the releaser hands them back, once.
TEST(HeapReleaserTest, GivesABurstsPagesBackOnce) {
  if (basetest::kUnderAddressSanitizer || basetest::kUnderThreadSanitizer) {
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
  }
  constexpr size_t kBlock = 64 * 1024, kBlocks = 1024;  // 64 MiB
  std::vector<std::unique_ptr<char[]>> blocks, pins;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
    pins.emplace_back(new char[64]);
  }
  const size_t peak = Rss();
  blocks.clear();
  ASSERT_GE(ReadHeapStats().free, kBlock * kBlocks / 2);

  HeapReleaser releaser(10ms, 8 << 20);
  // The allocator may hand some pages back by itself; the releaser must act all the same.
  for (int i = 0; i < 3000 && (releaser.releases() == 0 || Rss() > peak - 48 * 1024 * 1024); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(Rss(), peak - 48 * 1024 * 1024);
  EXPECT_GE(releaser.releases(), 1u);
  // Free bytes that stay at their level (given back already) do not make it act again.
  const uint64_t done = releaser.releases();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(releaser.releases(), done);
}

}  // namespace
}  // namespace velto
