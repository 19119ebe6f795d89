// Host statistics for the two resource gauges: CPU busy percentage and used memory
// percentage, read from the kernel's /proc files.
//
//   Result<double> cpu = ReadCpuPercent(ctx);     // samples for one second
//   Result<double> mem = ReadMemoryPercent();
//
// Busy CPU time is the total (user, nice, system, idle, iowait, irq, softirq, steal; guest
// time is already inside user and not counted again) less idle and iowait, as a percentage
// of the total elapsed over the sample, all CPUs together. Used memory is MemTotal less
// MemFree, Buffers, Cached and SReclaimable, as a percentage of MemTotal.
// The parsers are pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/result.h"

namespace velto::otel {

inline constexpr auto kCpuSampleInterval = std::chrono::seconds(1);

struct CpuTimes {
  uint64_t total = 0;  // jiffies, guest time not counted twice
  uint64_t idle = 0;   // idle + iowait
};

// The aggregate "cpu" line of /proc/stat.
Result<CpuTimes> ParseProcStat(std::string_view text);
// Busy percentage between two readings; fails with "no cpu data" when no time passed.
Result<double> CpuBusyPercent(const CpuTimes& before, const CpuTimes& after);
// Used memory percentage from /proc/meminfo.
Result<double> ParseMemInfoPercent(std::string_view text);

// Reads /proc/stat, waits `sample` (or until ctx ends: then ctx's error), reads it again.
Result<double> ReadCpuPercent(const Context& ctx, Duration sample = kCpuSampleInterval);
Result<double> ReadMemoryPercent();

}  // namespace velto::otel
