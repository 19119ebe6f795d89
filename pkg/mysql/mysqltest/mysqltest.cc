/*
 * Helpers for tests against a real database: settings from the environment, names that do not
 * collide, a private server run through a shell script, and a wait for a session to end. The
 * private server is known only by its directory, where its DSN and process id are read afresh from
 * files on each call. Its commands run with an environment cleared of the shared server's
 * settings.
 */
#include "pkg/mysql/mysqltest/mysqltest.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/mysql/mysql.h"
#include "pkg/mysql/pool.h"

namespace velto::mysqltest {

std::optional<std::string> DSNFromEnv(const char* variable) {
  const char* v = std::getenv(variable);
  // A variable set to nothing counts as not set.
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
    // Eight hex digits of a 32-bit value and the terminating zero.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(std::random_device{}()));
    return std::string(buf);
  }();
  // Keeps names apart within one process, across threads too. Prefix "app", process 412 and random
  // part 0a1b2c3d give "app_4120a1b2c3d_0", then "app_4120a1b2c3d_1".
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(::getpid()) + run + "_" +
         std::to_string(counter.fetch_add(1));
}

namespace {

int Run(const std::string& command) { return std::system(command.c_str()); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A file that cannot be opened reads as empty text, which DSN turns into "" and Pid into 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<PrivateServer> PrivateServer::FromEnv(std::string_view name) {
  const char* script = std::getenv("VELTO_DEV_DB_SCRIPT");
  const char* dir = std::getenv("VELTO_DEV_DB_DIR");
  if (script == nullptr || dir == nullptr || *script == '\0' || *dir == '\0') return nullptr;
  // Name and process id go into the directory, so servers of parallel test processes do not share
  // one.
  return std::unique_ptr<PrivateServer>(new PrivateServer(
      script, std::string(dir) + "-" + std::string(name) + "-" + std::to_string(::getpid())));
}

PrivateServer::~PrivateServer() {
  Signal(SIGCONT);  // a stopped server would never see the shutdown
  Run(Env() + Quote(script_) + " stop >/dev/null 2>&1");
  // Comes last, because the signal above finds the process through the pid file in this directory.
  Run("rm -rf " + Quote(dir_));
}

int PrivateServer::Do(const std::string& verb) {
  // Only standard output is dropped, so the script's error messages stay visible in the test log.
  return Run(Env() + Quote(script_) + " " + verb + " >/dev/null");
}

std::string PrivateServer::DSN() const {
  std::string s = ReadFile(dir_ + "/env");
  std::string key = std::string(kDSNVariable) + "='";
  size_t at = s.find(key);
  if (at == std::string::npos) return "";
  // Moves past the opening quote; the value runs up to the next one, so NAME='abc' yields abc.
  at += key.size();
  return s.substr(at, s.find('\'', at) - at);
}

pid_t PrivateServer::Pid() const {
  std::string text = ReadFile(dir_ + "/mysqld.pid");
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  // Signal 0 delivers nothing and only tests whether the process can be signalled, so a stale pid
  // file gives 0. The check for a positive id comes first because kill treats 0 and negative
  // values as process groups.
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

void PrivateServer::Signal(int sig) const {
  if (pid_t pid = Pid()) ::kill(pid, sig);
}

// The shared server's settings (VELTO_DEV_DB_PORT above all: its port is taken) are not this
// server's: every VELTO_DEV_DB_ variable is left out but the directory.
std::string PrivateServer::Env() const {
  constexpr std::string_view kDevDbPrefix = "VELTO_DEV_DB_";
  std::string env = "env";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(kDevDbPrefix)) continue;
    // Only the name goes to -u: VELTO_DEV_DB_PORT=3307 becomes -u 'VELTO_DEV_DB_PORT'. The
    // directory is unset here too and set again by the assignment that follows the options.
    env += " -u " + Quote(std::string(entry.substr(0, entry.find('='))));
  }
  return env + " VELTO_DEV_DB_DIR=" + Quote(dir_) + " ";
}

bool SessionEnds(mysql::Pool& observer, uint64_t id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto rows = observer.Query(Context::Background(),
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                               mysql::Args({mysql::Value(id)}).span());
    int64_t n = 1;
    // Only a count of 0 that was really read means the session is gone; a failed query or scan
    // leads to another try until the 30 seconds are up.
    if (rows.ok() && rows->Next() && !rows->Scan(n) && n == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace velto::mysqltest
