/*
 * Checks the parsers on fixed text with results worked out by hand, then the readers on the
 * machine's own /proc, where just the range of a percentage can be asserted.
 */
#include "pkg/otel/host.h"

#include <gtest/gtest.h>

namespace velto::otel {
namespace {

TEST(Host, ParsesProcStatAndComputesBusyPercent) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto before = ParseProcStat("cpu  100 0 50 800 50 0 0 0 30 0\ncpu0 1 2 3 4\nintr 1\n");
  auto after = ParseProcStat("cpu  200 0 100 1000 100 0 0 0 60 0\n");
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(before->total, 1000u);  // guest is inside user already
  EXPECT_EQ(before->idle, 850u);
  // Total goes from 1000 to 1400 and idle with iowait from 850 to 1100, so 150 of 400 ticks were
  // busy: 37.5 percent.
  auto pct = CpuBusyPercent(*before, *after);
  ASSERT_TRUE(pct.ok());
  EXPECT_DOUBLE_EQ(*pct, 150.0 / 400.0 * 100.0);

  auto same = CpuBusyPercent(*after, *after);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Text(), "no cpu data");
  EXPECT_EQ(ParseProcStat("intr 1\n").error().Text(), "no cpu data");
  EXPECT_FALSE(ParseProcStat("cpu  1 x 3 4\n").ok());
}

TEST(Host, ParsesMemInfo) {
  // Unused is 100 + 50 + 200 + 50 = 400 of 1000, leaving 60 percent; counting MemAvailable as well
  // would change that.
  auto pct = ParseMemInfoPercent(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    700 kB\n"
      "Buffers:          50 kB\nCached:          200 kB\nSwapCached:        0 kB\n"
      "SReclaimable:     50 kB\n");
  ASSERT_TRUE(pct.ok());
  EXPECT_DOUBLE_EQ(*pct, 60.0);
  EXPECT_FALSE(ParseMemInfoPercent("MemFree: 1 kB\n").ok());
}

TEST(Host, ReadsTheRealHost) {
  auto mem = ReadMemoryPercent();
  ASSERT_TRUE(mem.ok()) << mem.error().Text();
  EXPECT_GT(*mem, 0);
  EXPECT_LE(*mem, 100);
  auto cpu = ReadCpuPercent(Context::Background(), std::chrono::milliseconds(200));
  ASSERT_TRUE(cpu.ok()) << cpu.error().Text();
  EXPECT_GE(*cpu, 0);
  EXPECT_LE(*cpu, 100);

  // Cancelled before the call, so the wait between the two readings returns the context's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(ReadCpuPercent(ctx).error(), Canceled()));
}

}  // namespace
}  // namespace velto::otel
