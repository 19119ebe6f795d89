// DSN parsing in the form of the Go MySQL driver:
//
//   [user[:password]@][net[(address)]]/dbname[?param1=value1&paramN=valueN]
//
//   auto dsn = mysql::ParseDSN("app:secret@tcp(127.0.0.1:3306)/velto?parseTime=true");
//   dsn->Addr;      // "127.0.0.1:3306"
//   dsn->Redacted() // "app:***@tcp(127.0.0.1:3306)/velto?parseTime=true"
//
// Networks: "tcp" (address host:port, default 127.0.0.1:3306; "[::1]:3306" for IPv6; a port,
// when written, is decimal digits from 1 to 65535, the default 3306 when it is left out) and
// "unix" (address a socket path, default /tmp/mysql.sock). Parameters understood:
// parseTime, loc (only UTC), timeout, readTimeout, writeTimeout (durations such as "5s"),
// charset, collation, tls (false|true|skip-verify|preferred). Others are refused.
//
// Errors never contain the DSN or the password: a DSN may hold a secret. Pure; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace velto::mysql {

struct DSN {
  std::string User;
  std::string Passwd;
  std::string Net = "tcp";
  std::string Addr;  // host:port or socket path
  std::string DBName;
  bool ParseTime = false;
  std::chrono::nanoseconds Timeout{0};       // connect; 0: the client library's default
  std::chrono::nanoseconds ReadTimeout{0};   // 0: none beyond the caller's deadline
  std::chrono::nanoseconds WriteTimeout{0};  // 0: none beyond the caller's deadline
  std::string Charset = "utf8mb4";
  std::string Collation;  // empty: the server's default for the charset
  std::string TLS = "false";

  // Host and port of a tcp address.
  std::string Host() const;
  unsigned Port() const;

  // The DSN with the password replaced by "***", for logs and messages.
  std::string Redacted() const;
};

inline constexpr unsigned kDefaultPort = 3306;
inline constexpr unsigned kMaxPort = 65535;

[[nodiscard]] Result<DSN> ParseDSN(std::string_view dsn);

}  // namespace velto::mysql
