// Test support for code behind a zen server: serving on a loopback port, raw calls to it, and
// a response writer that keeps nothing.
//
//   zen::Server srv(...);
//   zentest::Running running(srv);
//   std::string answer = zentest::Call(running.port(), "GET /x HTTP/1.1\r\nHost: t\r\n...");
#pragma once

#include <future>
#include <string>

#include "pkg/base/context.h"
#include "pkg/zen/server.h"
#include "pkg/zen/session.h"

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

// A response writer that discards what is written: for a session whose answer a test does not
// read.
class NullWriter final : public zen::ResponseWriter {
 public:
  zen::Header& Header() override { return header; }
  void WriteHeader(int) override {}
  Error Write(std::string_view) override { return Error(); }
  void Flush() override {}
  zen::Header header;
};

}  // namespace velto::zentest
