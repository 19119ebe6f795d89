// What the whole-program tests drive: the real `api` binary as a child process, plain HTTP
// requests to it over loopback, and rows in the private MariaDB server.
//
//   auto api = ApiProcess::Start(dir, configText);        // waits until /health/live is 200
//   HttpResponse r = Http("POST", api->URL("/v1/deploy.getDeployment"), body,
//                         {{"Authorization", "Bearer " + token}});
//   api->Signal(SIGTERM);
//   int status = api->Wait(std::chrono::seconds(60));
//
// Nothing here sleeps a fixed time to wait for a server: readiness, counters and log lines are
// polled with generous limits, so a loaded two-core machine only makes the tests slower.
//
//   ASSERT_TRUE(api->WaitForMetric("velto_http_connections_shed_total", 1)) << ...;
//   auto lines = api->WaitForLogLines("http: connection limit reached");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/result.h"
#include "svc/api/e2e/http.h"

namespace velto::e2e {

// How long a started program may take to answer its health route.
inline constexpr std::chrono::seconds kStartTimeout{60};
// How long a test waits for what the program reports (a counter, a log line) once it has
// done what should make the program report it: minutes of margin on a loaded machine.
inline constexpr std::chrono::seconds kReportTimeout{60};

// Polls `done` every 50 ms until it holds or `within` has passed; whether it held. For what
// the program reports that the helpers of ApiProcess do not cover.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds within = kReportTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// `text` with every `placeholder` replaced by `value`.
std::string Fill(std::string text, const std::string& placeholder, const std::string& value);

// The configuration every test program shares: the e2e platform on "{{port}}", the database
// DSN and control-plane token from its environment, the control plane at `ctrlURL` and
// `bodyLimit` bytes per request body. Callers append the sections they need.
std::string BaseConfig(const std::string& ctrlURL, int bodyLimit);

// A free TCP port on 127.0.0.1 (bound, then released).
int FreePort();

// A port held on 127.0.0.1 for the life of the object: listening (connections wait and
// nobody else may bind it), or only bound (connections are refused at once).
class TakenPort {
 public:
  explicit TakenPort(bool listen = true);
  ~TakenPort();
  int port = 0;

 private:
  int fd_ = -1;
};

// A child process with its standard output and standard error in files.
class Process {
 public:
  static Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& dir);
  ~Process();  // kills and reaps the process if it still runs

  void Signal(int sig) const;
  // The exit status (128 + signal when killed), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  Process(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  pid_t pid_;
  std::filesystem::path out_, err_;
  std::optional<int> status_;
};

// The `api` program with a configuration file written into `dir`.
class ApiProcess {
 public:
  // `config` is the TOML text; "{{port}}" and "{{metrics_port}}" in it are replaced by free
  // ports. A configuration naming a certificate file is spoken to over HTTPS. Waits until the
  // health route answers 200; fails (with the program's output) when it exits first.
  static Result<std::unique_ptr<ApiProcess>> Start(const std::filesystem::path& dir,
                                                   std::string config,
                                                   std::map<std::string, std::string> env = {});
  std::string URL(const std::string& path) const;

  // The value of `series` (its name with its labels, as /metrics writes it) on the metrics
  // port; 0 while the series has not shown up. Needs "{{metrics_port}}" in the configuration.
  double Metric(const std::string& series) const;
  // Waits until `series` is at least `atLeast`; its last value either way.
  double WaitForMetric(const std::string& series, double atLeast,
                       std::chrono::milliseconds within = kReportTimeout) const;
  // Waits until the program's standard error holds at least `count` lines containing
  // `needle` (lines reach it shortly after what they report); those lines either way.
  std::vector<std::string> WaitForLogLines(const std::string& needle, size_t count = 1,
                                           std::chrono::milliseconds within = kReportTimeout);

  int port() const { return port_; }
  int metricsPort() const { return metricsPort_; }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
  int metricsPort_ = 0;
  std::string scheme_ = "http";
};

// Makes a self-signed certificate and key (EC P-256, CN=localhost) in `dir`; the "[tls]"
// section of a configuration that serves them.
Result<std::string> SelfSignedTlsSection(const std::filesystem::path& dir);

// Runs the program to its end (for start-up failures): exit status and output.
struct RunOutcome {
  int status = -1;
  std::string out, err;
};
RunOutcome RunApiToEnd(const std::filesystem::path& dir, const std::string& config,
                       std::map<std::string, std::string> env = {});

// The standard padded Base64 of the SHA-256 of `token`: how the keys table stores a key.
std::string KeyHash(const std::string& token);

// Log lines of `text` (standard error) that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

}  // namespace velto::e2e
