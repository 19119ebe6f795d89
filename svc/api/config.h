// The API service's configuration: the TOML keys of velto.toml and their rules.
//
//   http_port = 7070
//   region = "eu-central-1"
//   redis_url = "${REDIS_URL}"
//   [database]
//   primary = "${DATABASE_PRIMARY_DSN}"
//   [control]
//   url = "http://ctrl:7091"
//   token = "${CTRL_TOKEN}"
//   [observability.logging]
//
// Loaded by config::Load<api::Config> (pkg/config), which fills the defaults, checks the
// directives and calls `Validate`. Plain value type; thread-compatible. The service body
// receives its own copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/config/record.h"
#include "pkg/config/sections.h"
#include "pkg/tls/tls.h"

namespace velto::httpserver {
class Listener;
}

namespace velto::api {

// The analytics store: `URL` selects the ClickHouse client (empty: the no-op one);
// `AnalyticsURL` is accepted and not read.
struct ClickHouseConfig {
#define VELTO_API_CLICKHOUSE_FIELDS(F) \
  F(std::string, URL, "url", "")       \
  F(std::string, AnalyticsURL, "analytics_url", "")
  VELTO_CONFIG_FIELDS(ClickHouseConfig, VELTO_API_CLICKHOUSE_FIELDS)
};

// Default TCP port of the API server and default body limit (10 MiB).
inline constexpr int kDefaultHttpPort = 7070;
inline constexpr int64_t kDefaultMaxRequestBodySize = 10 * 1024 * 1024;

struct Config {
  // One line per key: C++ type, field name (used in rule messages), TOML key, directives.
#define VELTO_API_CONFIG_FIELDS(F)                                            \
  F(std::string, InstanceID, "instance_id", "")                               \
  F(std::string, Platform, "platform", "")                                    \
  F(std::string, Image, "image", "")                                          \
  F(int, HttpPort, "http_port", "default=7070,min=1,max=65535")               \
  F(std::string, Region, "region", "default=unknown")                         \
  F(std::string, RedisURL, "redis_url", "required,nonempty")                  \
  F(bool, TestMode, "test_mode", "default=false")                             \
  F(::velto::config::Observability, Observability, "observability", "")       \
  F(int64_t, MaxRequestBodySize, "max_request_body_size", "default=10485760") \
  F(::velto::config::DatabaseConfig, Database, "database", "")                \
  F(::velto::api::ClickHouseConfig, ClickHouse, "clickhouse", "")             \
  F(::velto::config::TLS, TLS, "tls", "")                                     \
  F(::velto::config::ControlConfig, Control, "control", "")                   \
  F(std::optional<::velto::config::PprofConfig>, Pprof, "pprof", "")
  VELTO_CONFIG_FIELDS(Config, VELTO_API_CONFIG_FIELDS)

  // Handed in ready-made by a caller (a test, an embedding program), never read from the
  // file.
  std::shared_ptr<::velto::httpserver::Listener> Listener;  // set: served instead of http_port
  std::shared_ptr<::velto::clock::Clock> Clock;             // empty: the real clock
  std::optional<::velto::tls::ServerConfig> TLSConfig;      // replaced when tls.cert_file is set

  // The certificate and key files are given together or not at all.
  [[nodiscard]] Error Validate() const;
};

}  // namespace velto::api
