// A fake ClickHouse HTTP interface on loopback, for tests.
//
//   fake::Server server([](const fake::Request& r) {
//     if (auto refused = fake::CheckCredentials(r, "velto", "secret")) return *refused;
//     return fake::Rows({"n"}, {"UInt8"}, {{"1"}});
//   });
//   auto client = clickhouse::New({.URL = "http://velto:secret@" + server.Address()});
//
// It speaks HTTP/1.1 with keep-alive like the real server: the statement in the POST body,
// settings and param_<name> in the URL, credentials in X-ClickHouse-User/-Key, results as
// TabSeparatedWithNamesAndTypes, exceptions as "Code: N. DB::Exception: ... (NAME)
// (version ...)" with the X-ClickHouse-Exception-Code header (before the body) or appended
// to a 200 answer (mid-stream). A response can also be delayed, never sent, or cut off by
// closing the connection. Every request is recorded.
//
// Thread-safe; the destructor stops the server and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::clickhouse::fake {

struct Request {
  std::string method;
  std::string path;                            // without the query
  std::map<std::string, std::string> params;   // decoded URL parameters
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string rawTarget;  // the request target as sent
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer (until the server stops)
  bool drop = false;                   // close the connection instead of answering
  size_t dropAfter = 0;                // when non-zero: send this many body bytes, then close
};

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<Request> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<Request> requests_;     // guarded by mu_
  std::vector<int> clientFds_;        // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

// A result in TabSeparatedWithNamesAndTypes (fields given already escaped).
Response Rows(const std::vector<std::string>& names, const std::vector<std::string>& types,
              const std::vector<std::vector<std::string>>& rows);
// The server's exception text: "Code: <code>. DB::Exception: <message>. (<name>) (version
// 24.3.1.1)\n".
std::string ExceptionText(int code, const std::string& name, const std::string& message);
// An error answer as the server sends it when it fails before the first byte.
Response Exception(int code, const std::string& name, const std::string& message, int status = 500);
// The answer to wrong credentials (code 516, HTTP 401), or nullopt when they match.
std::optional<Response> CheckCredentials(const Request& r, const std::string& user,
                                         const std::string& key);

}  // namespace velto::clickhouse::fake
