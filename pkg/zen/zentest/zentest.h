// Test support for code behind a zen server: serving on a loopback port, raw calls to it.
//
//   zen::Server srv(...);
//   zentest::Running running(srv);
//   std::string answer = zentest::Call(running.port(), "GET /x HTTP/1.1\r\nHost: t\r\n...");
#pragma once

#include <future>
#include <string>

#include "pkg/base/context.h"
#include "pkg/zen/server.h"

namespace velto::zentest {

// A zen server serving on a loopback port until the fixture ends.
class Running {
 public:
  explicit Running(zen::Server& srv);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  int port() const { return port_; }
  CancelFunc cancel() const { return cancel_; }
  // What Serve returned, once it has.
  std::future<Error>& done() { return done_; }

 private:
  zen::Server& srv_;
  CancelFunc cancel_;
  int port_ = 0;
  std::future<Error> done_;
};

// Sends `request` as it is on a new connection and reads until the server closes it.
std::string Call(int port, const std::string& request);

}  // namespace velto::zentest
