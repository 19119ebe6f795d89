// The analytics store's DSN:
//
//   http://user:password@host1:8123,host2:8123/analytics?compress=gzip&max_threads=4
//
// Scheme http or https (clickhouse:// is taken as http, or https with secure=true); one or
// more addresses separated by commas (the port defaults to 8123 for http, 8443 for https);
// the path names the database; user and password are percent-decoded. Query options the
// client understands itself: secure, compress (gzip, deflate, br, zstd; true means gzip),
// dial_timeout, max_open_conns, conn_max_lifetime, connection_open_strategy (in_order,
// round_robin) and debug. Every other option is a server setting sent with each request.
//
// Pure parsing; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/base/result.h"

namespace velto::clickhouse {

struct DSNOptions {
  std::string scheme = "http";         // "http" or "https"
  std::vector<std::string> addresses;  // host:port, in the DSN's order
  std::string database;                // empty: the server's default
  std::string username;
  std::string password;
  std::string compression;  // empty (none), "gzip", "deflate", "br" or "zstd"
  std::vector<std::pair<std::string, std::string>> settings;
  int maxOpenConns = 0;  // 0: the client's default
  Duration connMaxLifetime{0};
  Duration dialTimeout{0};
  bool roundRobin = false;
  bool debug = false;
};

// Errors never contain the password.
Result<DSNOptions> ParseDSN(std::string_view dsn);

}  // namespace velto::clickhouse
