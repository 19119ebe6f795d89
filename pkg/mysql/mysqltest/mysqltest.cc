#include "pkg/mysql/mysqltest/mysqltest.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace velto::mysqltest {

std::optional<std::string> DSNFromEnv(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool UnderCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

std::string UniqueName(std::string_view prefix) {
  // Process ids repeat across runs, and a long-lived test database keeps the rows of earlier
  // runs: a random part drawn once per process keeps a new run's names apart from them.
  static const std::string run = [] {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(std::random_device{}()));
    return std::string(buf);
  }();
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(::getpid()) + run + "_" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace velto::mysqltest
