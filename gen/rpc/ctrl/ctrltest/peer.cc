/*
 * Runs a Node server as a child process and steers it over HTTP. Start spawns node with pipes on
 * its standard input and output, waits for the ready line and takes the URL from it; the Peer then
 * owns the process and the write end of the input pipe. The steering methods go through Control,
 * which posts to a path under /_peer/ at that URL. The destructor ends the child and waits for it,
 * so it must run after the last call on the object.
 */
#include "gen/rpc/ctrl/ctrltest/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "pkg/base/context.h"

// POSIX leaves this declaration to the program. Passing environ to the spawn gives node the
// environment of this process.
extern char** environ;

namespace velto::ctrltest {
namespace {

// Node starts in well under a second; a loaded CI machine gets plenty of slack.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// Bounds each control request, so a peer that stops answering fails a test instead of hanging it.
constexpr auto kControlTimeout = std::chrono::seconds(30);
constexpr std::string_view kReadyPrefix = "velto-connect-peer listening on ";

}  // namespace

std::string DescriptorSetPath() { return VELTO_CTRLV1_DESCRIPTOR_SET; }

Peer::Peer(pid_t pid, int stdinFd, std::string url)
    : pid_(pid), stdinFd_(stdinFd), url_(std::move(url)), http_(connect::NewHTTPClient()) {}

Peer::~Peer() {
  kill(pid_, SIGTERM);
  close(stdinFd_);
  int status = 0;
  // Reaps the child, so it has exited and its port is free when the destructor returns. Tests that
  // start a peer on an earlier one's port rely on this.
  waitpid(pid_, &status, 0);
}

Result<std::unique_ptr<Peer>> Peer::Start(Options options) {
  std::filesystem::path dir = VELTO_CONNECT_PEER_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "@connectrpc" / "connect-node")) {
    return errors::New("the Connect peer is not installed: run scripts/setup (npm ci in " +
                       dir.string() + ")");
  }
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child. If node inherited in[1], its own
  // standard input would not reach end of file when this process goes away. The dup2 copies made
  // below lose the flag and stay open in the child.
  if (pipe2(in, O_CLOEXEC) != 0) return errors::New("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return errors::New("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string script = (dir / "server.mjs").string();
  std::string descriptors = DescriptorSetPath();
  std::vector<std::string> args = {"node",
                                   script,
                                   "--descriptors",
                                   descriptors,
                                   "--port",
                                   std::to_string(options.port),
                                   "--mode",
                                   options.mode,
                                   "--keep-alive-ms",
                                   std::to_string(options.keepAliveMs),
                                   "--exit-with-stdin"};
  // Points into the strings of args, so args must stay unchanged until the spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. With out[1] still open here, the read below would not see end of
  // file if node died early.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return errors::New("cannot start node: " + std::string(strerror(rc)));
  }

  // Wait for the ready line without blocking forever.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // One read may bring only part of the line, so pieces are gathered until a newline. Time-out,
  // poll error and end of file just leave the loop; the check after it tells them from success.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  size_t at = line.find(kReadyPrefix);
  // Both are needed: a prefix without a newline may be followed by a URL that was cut short.
  if (at == std::string::npos || line.find('\n') == std::string::npos) {
    kill(pid, SIGTERM);
    close(in[1]);
    waitpid(pid, nullptr, 0);
    return errors::New("the Connect peer did not start: \"" + line + "\"");
  }
  std::string url = line.substr(at + kReadyPrefix.size());
  url = url.substr(0, url.find('\n'));
  return std::unique_ptr<Peer>(new Peer(pid, in[1], url));
}

Result<std::string> Peer::Control(const std::string& path, const std::string& body) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kControlTimeout);
  connect::Header h;
  h.Set("Content-Type", "application/json");
  std::string url = url_ + "/_peer/" + path;
  auto resp = http_->Do(
      ctx,
      connect::HTTPRequest{.url = url, .header = &h, .body = body, .maxResponseBytes = 256 << 20});
  cancel();
  if (!resp.ok()) return errors::Wrap(resp.error(), "peer control " + path);
  if (resp->status != 200) {
    return errors::New("peer control " + path + ": HTTP " + std::to_string(resp->status) + " " +
                       resp->body);
  }
  return std::move(resp->body);
}

Error Peer::SetBehavior(const nlohmann::json& behavior) {
  auto r = Control("behavior", behavior.dump());
  return r.ok() ? Error() : r.error();
}

Error Peer::Reset() {
  auto r = Control("reset", "{}");
  return r.ok() ? Error() : r.error();
}

Result<nlohmann::json> Peer::Received() {
  auto r = Control("received", "{}");
  if (!r.ok()) return r.error();
  // With exceptions off, bad JSON gives a discarded value, which is turned into an Error here.
  auto parsed = nlohmann::json::parse(*r, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return errors::New("peer control received: not JSON");
  return parsed;
}

Error Peer::WaitClosed(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = Control("closed", "{}");
    if (!r.ok()) return r.error();
    auto ports = nlohmann::json::parse(*r, nullptr, false);
    // An answer that is not an array, a discarded parse included, counts as "not closed yet" and
    // is asked for again.
    if (ports.is_array()) {
      for (const auto& p : ports) {
        if (p == port) return Error();
      }
    }
    // Tested after the list has been looked at, so even a timeout of 0 asks the peer once.
    if (std::chrono::steady_clock::now() > deadline) {
      return errors::New("connection from port " + std::to_string(port) + " still open");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace velto::ctrltest
