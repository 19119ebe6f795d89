#include "pkg/clickhouse/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pkg/base/escape.h"
#include "pkg/base/parse.h"

namespace velto::clickhouse::fake {
namespace {

constexpr size_t kMaxHeaderBytes = 64 << 10;

std::string Decode(std::string_view s) { return PercentDecodeLenient(s, PlusSign::kSpace); }

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    clientFds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  std::string buffer;
  char chunk[16384];
  auto closeFd = [&] {
    std::lock_guard lock(mu_);
    clientFds_.erase(std::remove(clientFds_.begin(), clientFds_.end(), fd), clientFds_.end());
    ::close(fd);
  };
  while (!stopping_) {
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeaderBytes) return closeFd();
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return closeFd();
      buffer.append(chunk, static_cast<size_t>(n));
    }
    Request req;
    std::string_view head(buffer.data(), headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    req.method = std::string(requestLine.substr(0, sp1));
    req.rawTarget = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view target = req.rawTarget;
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      std::string_view query = target.substr(q + 1);
      while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        req.params[Decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      }
    }
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers[name] = std::string(value);
      }
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    }
    uint64_t length = 0;
    if (req.headers.count("content-length") &&
        ParseUint(req.headers["content-length"], length) != ParseOutcome::kOk) {
      return closeFd();
    }
    buffer.erase(0, headerEnd + 4);
    while (buffer.size() < length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return closeFd();
      buffer.append(chunk, static_cast<size_t>(n));
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    if (resp.delay.count() > 0 || resp.hang) {
      std::unique_lock lock(mu_);
      if (resp.hang) {
        stopped_.wait(lock, [this] { return stopping_.load(); });
      } else {
        stopped_.wait_for(lock, resp.delay, [this] { return stopping_.load(); });
      }
      if (stopping_) {
        lock.unlock();
        return closeFd();
      }
    }
    if (resp.drop) return closeFd();
    std::string out =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    out += "Content-Type: text/tab-separated-values; charset=UTF-8\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    if (resp.dropAfter > 0) {
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
      SendAll(fd, out);
      SendAll(fd, std::string_view(resp.body).substr(0, resp.dropAfter));
      return closeFd();
    }
    out += "Transfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n";
    auto chunkOf = [](std::string_view data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return std::string(size) + std::string(data) + "\r\n";
    };
    if (!resp.body.empty()) out += chunkOf(resp.body);
    out += "0\r\n\r\n";
    if (!SendAll(fd, out)) return closeFd();
  }
  closeFd();
}

Response Rows(const std::vector<std::string>& names, const std::vector<std::string>& types,
              const std::vector<std::vector<std::string>>& rows) {
  auto join = [](const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += '\t';
      line += fields[i];
    }
    return line + "\n";
  };
  Response r;
  r.body = join(names) + join(types);
  for (const auto& row : rows) r.body += join(row);
  return r;
}

std::string ExceptionText(int code, const std::string& name, const std::string& message) {
  return "Code: " + std::to_string(code) + ". DB::Exception: " + message + ". (" + name +
         ") (version 24.3.1.1)\n";
}

Response Exception(int code, const std::string& name, const std::string& message, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("X-ClickHouse-Exception-Code", std::to_string(code));
  r.body = ExceptionText(code, name, message);
  return r;
}

std::optional<Response> CheckCredentials(const Request& r, const std::string& user,
                                         const std::string& key) {
  auto get = [&](const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string("default") : it->second;
  };
  std::string gotUser = get("x-clickhouse-user");
  auto it = r.headers.find("x-clickhouse-key");
  std::string gotKey = it == r.headers.end() ? "" : it->second;
  if (gotUser == user && gotKey == key) return std::nullopt;
  return Exception(516, "AUTHENTICATION_FAILED",
                   gotUser +
                       ": Authentication failed: password is incorrect, or there is no user "
                       "with such name",
                   401);
}

}  // namespace velto::clickhouse::fake
