/*
 * Starts programs as child processes, waits on what they report and reads their results for the
 * end-to-end tests. ApiProcess::Start fills free ports into a configuration, writes it to the
 * test's directory, hands the binary to Process::Spawn and polls the health route until it
 * answers. A child's output goes to files, which the log helpers reread while it runs and
 * RunApiToEnd reads after it has ended. The exit status is kept in Process once Wait has reaped
 * the child, and signalling, polling and destruction depend on it.
 */
#include "svc/api/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/parse.h"

extern char** environ;

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so a child that has not yet created its
// output file reads as silent.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The search restarts at the beginning after a replacement, so `value` must not contain
// `placeholder`, or the loop would never end.
std::string Fill(std::string text, const std::string& placeholder, const std::string& value) {
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// The text ends inside the [control] table, so appended settings must open a section of their own.
// The {{port}} mark is left for ApiProcess::Start to fill.
std::string BaseConfig(const std::string& ctrlURL, int bodyLimit) {
  return R"(platform = "e2e"
region = "local"
http_port = {{port}}
redis_url = "redis://127.0.0.1:6379"
max_request_body_size = )" +
         std::to_string(bodyLimit) + R"(

[database]
primary = "${VELTO_E2E_DSN}"

[control]
url = ")" +
         ctrlURL + R"("
token = "${VELTO_E2E_CTRL_TOKEN}"
)";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free one, which getsockname then reports. If either call
  // fails, the result is 0.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

TakenPort::TakenPort(bool listen) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      (!listen || ::listen(fd_, 1) == 0) &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
}

TakenPort::~TakenPort() { ::close(fd_); }

// The argument and environment arrays are built before the fork, because the child of a
// multithreaded process may make only async-signal-safe calls until it execs.
Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& env,
                                                const fs::path& dir) {
  // Numbers the output files, so a second start in the same directory writes stdout.2.log and
  // leaves the first run's output readable.
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  fs::path out = dir / ("stdout." + tag + ".log"), err = dir / ("stderr." + tag + ".log");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // An inherited variable that `env` also sets is dropped here, so the child does not see two
    // entries for one name.
    if (env.count(entry.substr(0, entry.find('=')))) continue;
    envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Pointers are taken once envStrings is complete, since a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = out.string(), errPath = err.string(), workDir = dir.string();
  const pid_t pid = ::fork();
  if (pid < 0) return errors::New("fork failed");
  if (pid == 0) {
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    // 126 marks a failed chdir and 127 a failed exec, both seen by the parent through Wait. _exit
    // leaves the stdio buffers and exit handlers copied from the parent untouched.
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return std::unique_ptr<Process>(new Process(pid, out, err));
}

Process::~Process() {
  // A set status means the child is already reaped and its pid may belong to another process, so
  // it must not be killed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

// Checks the child before the deadline, so a timeout of 0 still makes one check. The status is
// stored because a child can be reaped only once; later calls return the stored value.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own code; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }
std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

Result<std::unique_ptr<ApiProcess>> ApiProcess::Start(const fs::path& dir, std::string config,
                                                      std::map<std::string, std::string> env) {
  // A port picked here may be taken by someone else before the program binds it; then the
  // program exits at once and we try again with another.
  constexpr int kAttempts = 5;
  std::string lastOutput;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto api = std::unique_ptr<ApiProcess>(new ApiProcess());
    api->port_ = FreePort();
    api->metricsPort_ = FreePort();
    if (config.find("cert_file") != std::string::npos) api->scheme_ = "https";
    std::string text = Fill(config, "{{port}}", std::to_string(api->port_));
    text = Fill(text, "{{metrics_port}}", std::to_string(api->metricsPort_));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(dir / "velto.toml") << text;
    auto proc =
        Process::Spawn({VELTO_API_BINARY, "--config", (dir / "velto.toml").string()}, env, dir);
    if (!proc.ok()) return proc.error();
    api->process_ = std::move(*proc);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Stops polling as soon as the program exits, so a start-up failure does not use up
      // kStartTimeout.
      if (!api->process_->Running()) break;
      HttpResponse r = Http("GET", api->URL("/health/live"), "", {}, std::chrono::seconds(2));
      if (r.status == 200) return api;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lastOutput = api->process_->Stdout() + api->process_->Stderr();
    if (api->process_->Running()) {
      return errors::New("api did not become live in time:\n" + lastOutput);
    }
    // Only a failed bind is worth another attempt; a different start-up error would recur, so it
    // is reported at once.
    if (lastOutput.find("unable to listen on port") == std::string::npos) break;
    // The port was taken between our probe and the program's bind: try other ports.
  }
  return errors::New("api exited during start-up:\n" + lastOutput);
}

std::string ApiProcess::URL(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

double ApiProcess::Metric(const std::string& series) const {
  HttpResponse r = Http("GET", "http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics");
  // The trailing space keeps a series from matching a longer name that begins the same way. The
  // check below also drops lines that mention the series further in, such as the HELP comments.
  const std::string prefix = series + " ";
  for (const std::string& line : LinesWith(r.body, prefix)) {
    if (line.rfind(prefix, 0) != 0) continue;
    double v = 0;
    if (ParseFloat(line.substr(prefix.size()), v) == ParseOutcome::kOk) return v;
  }
  return 0;
}

double ApiProcess::WaitForMetric(const std::string& series, double atLeast,
                                 std::chrono::milliseconds within) const {
  double value = 0;
  WaitUntil([&] { return (value = Metric(series)) >= atLeast; }, within);
  return value;
}

// Rereads the whole error file at each poll, so the result may hold more than `count` lines, or
// fewer after a time-out.
std::vector<std::string> ApiProcess::WaitForLogLines(const std::string& needle, size_t count,
                                                     std::chrono::milliseconds within) {
  std::vector<std::string> lines;
  WaitUntil([&] { return (lines = LinesWith(process_->Stderr(), needle)).size() >= count; },
            within);
  return lines;
}

Result<std::string> SelfSignedTlsSection(const fs::path& dir) {
  const std::string crt = (dir / "server.crt").string();
  const std::string key = (dir / "server.key").string();
  // The paths stand in single quotes for the shell, so `dir` must not contain one. -nodes leaves
  // the key without a passphrase.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 1 -subj /CN=localhost -keyout '" +
      key + "' -out '" + crt + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return errors::New("openssl could not make a certificate");
  return "\n[tls]\ncert_file = \"" + crt + "\"\nkey_file = \"" + key + "\"\n";
}

// The configuration is written as given, so port marks must be filled by the caller. Status stays
// -1 if the program could not be spawned, and is 137 if it had to be killed after 120 seconds.
RunOutcome RunApiToEnd(const fs::path& dir, const std::string& config,
                       std::map<std::string, std::string> env) {
  std::ofstream(dir / "velto.toml") << config;
  RunOutcome outcome;
  auto proc =
      Process::Spawn({VELTO_API_BINARY, "--config", (dir / "velto.toml").string()}, env, dir);
  if (!proc.ok()) return outcome;
  auto st = (*proc)->Wait(std::chrono::seconds(120));
  if (!st) {
    (*proc)->Signal(SIGKILL);
    st = (*proc)->Wait(std::chrono::seconds(10));
  }
  outcome.status = st.value_or(-1);
  outcome.out = (*proc)->Stdout();
  outcome.err = (*proc)->Stderr();
  return outcome;
}

std::string KeyHash(const std::string& token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 turns 3 bytes into 4 characters, rounded up: 32 digest bytes give 4 * (34 / 3) = 44.
  // The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, len));
  return out;
}

// Lines come back without their newline, and a last line still lacking one is included.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace velto::e2e
