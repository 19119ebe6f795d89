// Where the OTLP/HTTP exporters send, read from the standard environment variables.
//
//   auto cfg = otel::ExporterConfigFromEnv(otel::Signal::kTraces, otel::ProcessEnv());
//   // cfg->url == "http://localhost:4318/v1/traces" when nothing is set
//
// For each signal (TRACES, METRICS, LOGS) the per-signal variable wins over the generic
// one; an empty variable counts as unset:
//   OTEL_EXPORTER_OTLP_<SIGNAL>_ENDPOINT  the full URL, used as it is
//   OTEL_EXPORTER_OTLP_ENDPOINT           a base URL; "/v1/traces" (etc.) is appended
//                                         (default "http://localhost:4318")
//   OTEL_EXPORTER_OTLP[_<SIGNAL>]_HEADERS  "key=value,key2=value2", values URL-decoded
//   OTEL_EXPORTER_OTLP[_<SIGNAL>]_TIMEOUT  milliseconds per export attempt (default 10000)
//   OTEL_EXPORTER_OTLP[_<SIGNAL>]_CERTIFICATE, _CLIENT_CERTIFICATE, _CLIENT_KEY
//                                         PEM files for https endpoints
// Header values often carry credentials: nothing here or in the exporter ever prints them.
// Pure functions over an environment lookup; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/base/result.h"

namespace velto::otel {

enum class Signal { kTraces, kMetrics, kLogs };

inline constexpr std::string_view kDefaultOtlpEndpoint = "http://localhost:4318";
inline constexpr auto kDefaultOtlpTimeout = std::chrono::milliseconds(10000);

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup ProcessEnv();

struct ExporterConfig {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Duration timeout = kDefaultOtlpTimeout;
  std::string caFile;
  std::string clientCertFile;
  std::string clientKeyFile;
};

// The exporter settings for `signal`. Fails on an endpoint that is not an http or https
// URL, on malformed headers and on a malformed time-out; the error names the variable,
// never a header value.
Result<ExporterConfig> ExporterConfigFromEnv(Signal signal, const EnvLookup& env);

// "key=value,..." pairs with URL-decoded keys and values, as the header and resource
// variables write them. Blank entries are skipped; an entry without "=" or with an empty
// key is an error.
Result<std::vector<std::pair<std::string, std::string>>> ParseKeyValueList(std::string_view text);

// `url` with any user information ("user:password@") removed, for messages.
std::string RedactUrl(std::string_view url);

}  // namespace velto::otel
