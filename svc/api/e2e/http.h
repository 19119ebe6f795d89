// A small blocking HTTP client for tests (libcurl): one request, the whole answer.
//
//   HttpResponse r = Http("POST", url, R"({"a":1})", {{"Content-Type", "application/json"}});
//   EXPECT_EQ(r.status, 200);
//
// Exactly the given headers are sent (curl's own Accept, Content-Type and Expect are
// suppressed). "https://" URLs are called without verifying the server's certificate (the
// tests' servers use certificates made by the test). Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velto::e2e {

// How long a request may take before the test gives up on it.
inline constexpr std::chrono::seconds kRequestTimeout{30};

struct HttpResponse {
  int status = 0;     // 0 when the request failed
  std::string error;  // transport error text
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string Header(const std::string& name) const;
};

HttpResponse Http(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  std::chrono::milliseconds timeout = kRequestTimeout);

}  // namespace velto::e2e
