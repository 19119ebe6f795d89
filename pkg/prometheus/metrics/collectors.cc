/*
 * Reads the process's own state afresh at each Collect(): CPU time, memory, start time and
 * descriptors in one collector, threads and heap in the other. Small readers parse files under
 * /proc and return nullopt when a file or number cannot be read; the collector then leaves the
 * family out, so a missing value is never shown as zero. The collectors hold no state between
 * calls. NewRegistry() attaches both to a new registry but does not install it; that is left to
 * the caller.
 */
#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/heap.h"
#include "pkg/base/parse.h"
#include "pkg/base/strings.h"
#include "pkg/prometheus/metrics/metrics.h"

namespace velto::prommetrics {
namespace {

// Makes a family with a single sample without labels. The value must go into the member that
// matches the type, because that is the one a reader of the family looks at. Any type but Counter
// is stored as a gauge, so callers should pass only Counter or Gauge.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Reads to the end of the stream, since files under /proc usually report a size of 0.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/self/stat after the command name, numbered as in proc(5) from 3 on.
struct Stat {
  // Raw kernel units: ticks for the times, pages for rss. ProcessCollector converts them.
  double utimeTicks = 0, stimeTicks = 0, startTicks = 0, vsize = 0, rssPages = 0;
};

// The number a /proc value starts with ("  12345 kB"), or nullopt: a kernel that writes
// something else leaves its metric out rather than failing the scrape.
std::optional<double> LeadingNumber(std::string_view text) {
  text = TrimSpace(text);
  double value = 0;
  // With no blank in the text, find_first_of gives npos and substr takes all of it. "  12345 kB"
  // is trimmed to "12345 kB" and cut to "12345".
  if (ParseFloat(text.substr(0, text.find_first_of(" \t")), value) != ParseOutcome::kOk) {
    return std::nullopt;
  }
  return value;
}

std::optional<Stat> ReadStat() {
  auto text = ReadFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  auto close = text->rfind(')');
  // For "42 (a) b) S 1" the last ')' is the one before " S 1", so fields[0] is "S". Searching for
  // the first ')' would shift every field.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  for (std::string f; in >> f;) fields.push_back(f);
  const auto field = [&](size_t n) {
    // Field 14 is fields[11]. A line that is too short gives nullopt instead of an out-of-range
    // read.
    return n - 3 < fields.size() ? LeadingNumber(fields[n - 3]) : std::nullopt;
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  // All or nothing: one unreadable number drops the CPU, start time and both memory metrics from
  // this collection.
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return Stat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<double> BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The blank belongs to the prefix, so only the exact key matches; the 6 skipped characters are
    // "btime ".
    if (line.rfind("btime ", 0) == 0) return LeadingNumber(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Leaves out "." and ".."; descriptor entries are named by number.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // opendir holds a descriptor of its own, which is listed too: 4 entries mean 3 descriptors open
  // otherwise.
  return n - 1;  // the descriptor of the listing itself
}

std::optional<double> StatusField(std::string_view key) {
  auto text = ReadFile("/proc/self/status");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the key directly, so a longer field name that begins with the key does
    // not match. The size check comes first to keep the index in range.
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return LeadingNumber(std::string_view(line).substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto st = ReadStat()) {
      // Ticks divided by ticks per second: 250 user and 50 system ticks at 100 per second are 3
      // seconds.
      out.push_back(Family("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           (st->utimeTicks + st->stimeTicks) / ticks));
      // The kernel gives the start in ticks after boot, so the boot time has to be added: boot at
      // 1000 s and 500 ticks at 100 per second give 1005. Without a boot time only this metric is
      // missing.
      if (auto boot = BootTime()) {
        out.push_back(Family("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.",
                             MetricType::Gauge, *boot + st->startTicks / ticks));
      }
      out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, st->vsize));
      // rss is counted in pages: 3 pages of 4096 bytes are 12288 bytes.
      out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, st->rssPages * page));
    }
    if (auto fds = OpenFds()) {
      out.push_back(
          Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
    }
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // The soft limit, which is the one the kernel enforces on new descriptors.
      out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                           MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
    }
    return out;
  }
};

class RuntimeCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    if (auto threads = StatusField("Threads")) {
      out.push_back(Family("velto_runtime_threads", "Number of OS threads in the process.",
                           MetricType::Gauge, *threads));
    }
    // Unlike the thread count, the heap numbers have no failure case here, so both gauges appear
    // in every collection.
    HeapStats heap = ReadHeapStats();
    out.push_back(Family("velto_runtime_heap_inuse_bytes",
                         "Bytes of heap memory in use by the allocator.", MetricType::Gauge,
                         static_cast<double>(heap.inUse)));
    out.push_back(Family("velto_runtime_heap_system_bytes",
                         "Bytes of heap memory obtained from the system by the allocator.",
                         MetricType::Gauge, static_cast<double>(heap.system)));
    return out;
  }
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewProcessCollector() {
  return std::make_shared<ProcessCollector>();
}

std::shared_ptr<prometheus::Collectable> NewRuntimeCollector() {
  return std::make_shared<RuntimeCollector>();
}

std::shared_ptr<lazy::Registry> NewRegistry() {
  auto registry = std::make_shared<lazy::Registry>();
  // Collectors are gathered in registration order, so process metrics come before runtime metrics
  // on the page.
  registry->Register(NewProcessCollector());
  registry->Register(NewRuntimeCollector());
  return registry;
}

}  // namespace velto::prommetrics
