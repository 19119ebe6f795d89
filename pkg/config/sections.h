// Configuration sections that services share: telemetry export, the wide-event sampler,
// the metrics server, the platform database, the control plane, profiling credentials,
// the observability table holding the first three, and TLS.
//
//   [observability.tracing]     # present: export traces, metrics and logs
//   sample_rate = 0.1
//   [observability.logging]     # present: tail sampler of the wide events
//   [database]
//   primary = "${DATABASE_PRIMARY_DSN}"
//
// Plain records (record.h); thread-compatible.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/duration.h"
#include "pkg/config/record.h"

namespace velto::config {

// Switches on the telemetry export and gives the trace sample rate.
struct TracingConfig {
#define VELTO_TRACING_CONFIG_FIELDS(F) \
  F(double, SampleRate, "sample_rate", "default=0.25,min=0,max=1")
  VELTO_CONFIG_FIELDS(TracingConfig, VELTO_TRACING_CONFIG_FIELDS)
};

// Switches on the metrics server.
struct MetricsConfig {
#define VELTO_METRICS_CONFIG_FIELDS(F) F(int, PrometheusPort, "prometheus_port", "")
  VELTO_CONFIG_FIELDS(MetricsConfig, VELTO_METRICS_CONFIG_FIELDS)
};

// Installs the tail sampler of the wide events.
struct LoggingConfig {
#define VELTO_LOGGING_CONFIG_FIELDS(F)                            \
  F(double, SampleRate, "sample_rate", "default=1.0,min=0,max=1") \
  F(::velto::Duration, SlowThreshold, "slow_threshold", "default=1s")
  VELTO_CONFIG_FIELDS(LoggingConfig, VELTO_LOGGING_CONFIG_FIELDS)
};

// Data source names of the primary database and the optional read replica. Secrets:
// rule messages name the field, never the value.
struct DatabaseConfig {
#define VELTO_DATABASE_CONFIG_FIELDS(F)                   \
  F(std::string, Primary, "primary", "required,nonempty") \
  F(std::string, ReadonlyReplica, "readonly_replica", "")
  VELTO_CONFIG_FIELDS(DatabaseConfig, VELTO_DATABASE_CONFIG_FIELDS)
};

// The control plane's base URL and the bearer token sent to it (a secret).
struct ControlConfig {
#define VELTO_CONTROL_CONFIG_FIELDS(F)   \
  F(std::string, URL, "url", "required") \
  F(std::string, Token, "token", "required")
  VELTO_CONFIG_FIELDS(ControlConfig, VELTO_CONTROL_CONFIG_FIELDS)
};

// Credentials for profiling access.
struct PprofConfig {
#define VELTO_PPROF_CONFIG_FIELDS(F)               \
  F(std::string, Username, "username", "required") \
  F(std::string, Password, "password", "required")
  VELTO_CONFIG_FIELDS(PprofConfig, VELTO_PPROF_CONFIG_FIELDS)
};

// Optional tables: an absent table leaves its member empty and its feature off; a present
// one, even without keys, gets its defaults.
struct Observability {
#define VELTO_OBSERVABILITY_FIELDS(F)                                      \
  F(std::optional<::velto::config::TracingConfig>, Tracing, "tracing", "") \
  F(std::optional<::velto::config::LoggingConfig>, Logging, "logging", "") \
  F(std::optional<::velto::config::MetricsConfig>, Metrics, "metrics", "")
  VELTO_CONFIG_FIELDS(Observability, VELTO_OBSERVABILITY_FIELDS)
};

// PEM files of the server certificate and key.
struct TLS {
#define VELTO_TLS_FIELDS(F)                 \
  F(bool, Disabled, "disabled", "")         \
  F(std::string, CertFile, "cert_file", "") \
  F(std::string, KeyFile, "key_file", "")
  VELTO_CONFIG_FIELDS(TLS, VELTO_TLS_FIELDS)
};

}  // namespace velto::config
