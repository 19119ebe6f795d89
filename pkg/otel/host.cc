/*
 * Turns kernel counters into percentages, with file reading kept apart from the arithmetic so that
 * the parsers work on any text. CPU load needs two readings, because the counters run up from
 * boot: each goes through ParseProcStat, and CpuBusyPercent compares the results. Memory needs a
 * single reading. The first failing step ends the call with its own error, and nothing is
 * remembered between calls.
 */
#include "pkg/otel/host.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velto::otel {
namespace {

Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return errors::New(std::string("open ") + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  // Files in /proc report a size of zero, so the text is read up to end of file, not by length.
  ss << in.rdbuf();
  return ss.str();
}

// Cuts the next field off the front of `line`, which shrinks with each call. A run of blanks is
// one separator, and an empty result means the line is used up.
std::string_view NextField(std::string_view& line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  size_t end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  return field;
}

// True only if the whole field is a number: "12kB", an empty field and a value beyond 64 bits all
// fail.
bool ToU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<CpuTimes> ParseProcStat(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An exact match, so the per-CPU lines "cpu0", "cpu1" are passed over.
    if (NextField(line) != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice
    uint64_t v[10] = {};
    int n = 0;
    for (; n < 10; ++n) {
      std::string_view f = NextField(line);
      if (f.empty()) break;
      if (!ToU64(f, v[n])) return errors::New("malformed cpu line in /proc/stat");
    }
    // Four fields reach as far as idle; later ones that are absent stay zero.
    if (n < 4) return errors::New("malformed cpu line in /proc/stat");
    CpuTimes t;
    for (int i = 0; i < 8 && i < n; ++i) t.total += v[i];
    t.idle = v[3] + v[4];
    return t;
  }
  return errors::New("no cpu data");
}

Result<double> CpuBusyPercent(const CpuTimes& before, const CpuTimes& after) {
  // Keeps the unsigned subtraction from wrapping and the division from having a zero divisor.
  if (after.total <= before.total) return errors::New("no cpu data");
  double total = static_cast<double>(after.total - before.total);
  // The kernel's iowait count can step back, so a fall is taken as no idle time instead of
  // wrapping to a huge number.
  double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0;
  double busy = total - idle;
  if (busy < 0) busy = 0;
  return busy / total * 100.0;
}

Result<double> ParseMemInfoPercent(std::string_view text) {
  uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool haveTotal = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view key = NextField(line);
    uint64_t value = 0;
    // Lines without a plain number in second place are skipped, not refused. The unit after it is
    // ignored, as it cancels out in the ratio.
    if (!ToU64(NextField(line), value)) continue;
    if (key == "MemTotal:") {
      total = value;
      haveTotal = true;
    } else if (key == "MemFree:") {
      free = value;
    } else if (key == "Buffers:") {
      buffers = value;
    } else if (key == "Cached:") {
      cached = value;
    } else if (key == "SReclaimable:") {
      reclaimable = value;
    }
  }
  if (!haveTotal || total == 0) return errors::New("no MemTotal in /proc/meminfo");
  uint64_t notUsed = free + buffers + cached + reclaimable;
  uint64_t used = notUsed >= total ? 0 : total - notUsed;
  return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

Result<double> ReadCpuPercent(const Context& ctx, Duration sample) {
  auto first = ReadFile("/proc/stat");
  if (!first.ok()) return first.error();
  auto before = ParseProcStat(*first);
  if (!before.ok()) return before.error();
  if (ctx.WaitFor(sample)) return ctx.Err();
  auto second = ReadFile("/proc/stat");
  if (!second.ok()) return second.error();
  auto after = ParseProcStat(*second);
  if (!after.ok()) return after.error();
  return CpuBusyPercent(*before, *after);
}

Result<double> ReadMemoryPercent() {
  auto text = ReadFile("/proc/meminfo");
  if (!text.ok()) return text.error();
  return ParseMemInfoPercent(*text);
}

}  // namespace velto::otel
