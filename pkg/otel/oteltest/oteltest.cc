/*
 * Runs the receiver as a child process, using pipes for its start and end and HTTP for everything
 * between. The constructor spawns it and blocks until it prints a line of JSON holding its port;
 * later calls send requests to that port. Waiting is done by polling, with the full request list
 * fetched each time. The destructor closes the child's stdin, signals it and reaps it.
 */
#include "pkg/otel/oteltest/oteltest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace velto::oteltest {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);

// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A null postBody means GET. Only transport failures throw; an HTTP error status still returns its
// body.
std::string Http(const std::string& url, const std::string* postBody) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (postBody) {
    // curl keeps this pointer without copying the text, so postBody must live until
    // curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("receiver request failed: " + url);
  return out;
}

}  // namespace

OtlpReceiver::OtlpReceiver(int port) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets in[0] as stdin and out[1] as stdout. It must not keep in[1], or closing
  // stdinFd_ would never show it end of file.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = std::string(VELTO_SOURCE_DIR) + "/test/peers/otlp/receiver.js";
  std::string portArg = std::to_string(port);
  char* argv[] = {const_cast<char*>("node"), script.data(), portArg.data(), nullptr};
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept out[1] open, the read below would never see end of file when the child
  // dies.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) throw std::runtime_error("cannot start node");

  std::string line;
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the OTLP receiver did not start");
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the OTLP receiver exited (is npm ci done?)");
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // The port is taken from the child's answer, since with port 0 only the child knows which one it
  // got.
  port_ = nlohmann::json::parse(line.substr(0, line.find('\n')))["port"].get<int>();
}

OtlpReceiver::~OtlpReceiver() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child has ended, so no zombie process is left behind.
    waitpid(pid_, &status, 0);
  }
}

nlohmann::json OtlpReceiver::Requests(const std::string& path) const {
  auto all = nlohmann::json::parse(Http(BaseUrl() + "/received", nullptr))["requests"];
  if (path.empty()) return all;
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : all) {
    if (r["path"] == path) out.push_back(r);
  }
  return out;
}

bool OtlpReceiver::WaitFor(const std::string& path,
                           const std::function<bool(const nlohmann::json&)>& done,
                           std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The check comes before the clock, so `done` is tried at least once even with a zero limit.
  do {
    if (done(Requests(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void OtlpReceiver::Plan(const std::string& planJson) const {
  Http(BaseUrl() + "/control", &planJson);
}

int DeadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velto::oteltest
