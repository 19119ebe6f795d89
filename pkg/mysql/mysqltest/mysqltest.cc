#include "pkg/mysql/mysqltest/mysqltest.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace velto::mysql::mysqltest {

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
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace velto::mysql::mysqltest
