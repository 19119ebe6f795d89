// The platform database: pools to the primary and the optional read replica, and the query
// catalogue that runs on them.
//
//   auto database = db::New({.PrimaryDSN = "app:pw@tcp(127.0.0.1:3306)/velto?parseTime=true"});
//   if (!database.ok()) return database.error();
//   Result<db::Deployment> d = db::Query.FindDeploymentById(ctx, (*database)->RO(), id);
//   if (db::IsNotFound(d.error())) { ... }
//   std::unique_ptr<mysql::MySQL> keysView = db::ToMySQL(**database);  // same pools
//
// Each pool holds at most 25 open and 10 idle connections, each living at most 5 minutes
// and idling at most 1 minute. Replicas trace, time and count every statement (see
// pkg/mysql/mysql.h). `Database` and its replicas are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/db/querier_generated.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/mysql.h"

namespace velto::db {

using Replica = mysql::Replica;
using TracedTx = mysql::TracedTx;
using DBTx = mysql::DBTx;

// Pool limits of every pool this package opens.
inline constexpr int kMaxOpenConns = 25;
inline constexpr int kMaxIdleConns = 10;
inline constexpr std::chrono::minutes kConnMaxLifetime{5};
inline constexpr std::chrono::minutes kConnMaxIdleTime{1};
// Start-up pings: attempts, and the time-out of each.
inline constexpr int kPingAttempts = 5;
inline constexpr std::chrono::seconds kPingTimeout{5};
// Where the DSN error sends the reader.
inline constexpr std::string_view kParseTimeDocs = "https://mariadb.com/kb/en/datetime/";

struct Config {
  std::string PrimaryDSN;   // required; must contain "parseTime=true"
  std::string ReadOnlyDSN;  // empty: reads go to the primary
};

// The primary and read replicas. Thread-safe.
class Database {
 public:
  virtual ~Database() = default;
  // Closes the write pool, then the read pool; the read pool's error wins. Closing again
  // succeeds.
  virtual Error Close() = 0;
  // The read replica, or the write replica when there is none.
  virtual Replica& RO() = 0;
  virtual Replica& RW() = 0;
};

// Opens and pings the pools. Fails (after five pings, 1+2+3+4 s apart) when the server does
// not answer.
[[nodiscard]] Result<std::unique_ptr<Database>> New(const Config& config);

// The `mysql` view over the same pools (closing either closes both).
std::unique_ptr<mysql::MySQL> ToMySQL(Database& database);

// True when the error is, or wraps, the no-rows error.
inline bool IsNotFound(const Error& err) { return mysql::IsNotFound(err); }

// Decodes a nullable JSON column (NULL, text or bytes) into T; NULL and the empty text give
// the zero T. Supported T: std::vector<std::string>, dbtype::StringSlice.
template <class T>
Result<T> UnmarshalNullableJSONTo(const mysql::Value& value);
template <class T>
Result<T> UnmarshalNullableJSONTo(const mysql::RawJSON& value) {
  return UnmarshalNullableJSONTo<T>(value.bytes ? mysql::Value(*value.bytes) : mysql::Value());
}

namespace internal {
// Start-up knobs that tests shorten.
struct OpenOptions {
  int attempts = kPingAttempts;
  std::function<std::chrono::nanoseconds(int)> backoff = [](int n) {
    return std::chrono::seconds(n);
  };
  std::chrono::nanoseconds pingTimeout = kPingTimeout;
};
Result<std::unique_ptr<Database>> New(const Config& config, const OpenOptions& options);
Error DecodeJSON(std::string_view data, std::vector<std::string>& out);
Error DecodeJSON(std::string_view data, dbtype::StringSlice& out);
}  // namespace internal

template <class T>
Result<T> UnmarshalNullableJSONTo(const mysql::Value& value) {
  std::string_view data;
  if (value.IsNull()) return T{};
  if (const auto* s = std::get_if<std::string>(&value.get())) {
    data = *s;
  } else if (const auto* b = std::get_if<mysql::Blob>(&value.get())) {
    data = b->data;
  } else {
    return errors::New("type assertion failed during unmarshal: expected []byte or string, got " +
                       std::string(value.TypeName()));
  }
  if (data.empty()) return T{};
  T out{};
  if (Error e = internal::DecodeJSON(data, out)) {
    return errors::WrapWithText(e, "json unmarshal failed: " + e.Text());
  }
  return out;
}

}  // namespace velto::db
