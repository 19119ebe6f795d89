// Test-only: the OTLP/HTTP receiver of test/peers/otlp (a Node program that decodes every
// export with the official OTLP message definitions), started on a loopback port.
//
//   OtlpReceiver receiver;                       // spawns it and waits for its port
//   env["OTEL_EXPORTER_OTLP_ENDPOINT"] = receiver.BaseUrl();
//   ...
//   auto requests = receiver.Requests("/v1/traces");   // what it decoded, as JSON
//
// The receiver ends with this object. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace velto::oteltest {

class OtlpReceiver {
 public:
  // On an ephemeral port, or on `port` (a collector that comes back where it was, such as
  // a DeadPort).
  explicit OtlpReceiver(int port = 0);
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request received on `path` (all paths when empty), oldest first: objects with
  // "path", "status", "gzip", "headers" and "body" (the decoded message) or "error".
  nlohmann::json Requests(const std::string& path = "") const;

  // Waits (polling) until `done` holds for the requests on `path`; false after `limit`.
  bool WaitFor(const std::string& path, const std::function<bool(const nlohmann::json&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The answers to give next: {"statuses":[503,...],"retryAfter":"1","hang":false}.
  void Plan(const std::string& planJson) const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on (bound, then closed).
int DeadPort();

}  // namespace velto::oteltest
