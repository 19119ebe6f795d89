/*
 * Works out one signal's exporter settings from variables read through the lookup it is given. A
 * variable named for the signal wins over the generic one, and a blank value counts as unset.
 * Endpoints are handled apart from the rest, because a signal's own URL is used as it stands while
 * a shared base gets the signal's path added. A malformed endpoint, header list or timeout ends in
 * an error that names the variable at fault.
 */
#include "pkg/otel/otlp_env.h"

#include <charconv>
#include <cstdlib>

#include "pkg/base/escape.h"
#include "pkg/base/strings.h"

namespace velto::otel {
namespace {

std::string_view SignalName(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "TRACES";
    case Signal::kMetrics:
      return "METRICS";
    case Signal::kLogs:
      return "LOGS";
  }
  // With no default case, compilers can warn when a new Signal is not handled; this return covers
  // values outside the enum.
  return "";
}

std::string_view SignalPath(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "/v1/traces";
    case Signal::kMetrics:
      return "/v1/metrics";
    case Signal::kLogs:
      return "/v1/logs";
  }
  return "";
}

// Percent-decoding; a malformed escape is kept as it is.
std::string UrlDecode(std::string_view s) { return PercentDecodeLenient(s, PlusSign::kLiteral); }

// The first non-empty of the per-signal and generic variables, with the name it came from.
std::optional<std::pair<std::string, std::string>> Lookup(const EnvLookup& env, Signal signal,
                                                          std::string_view suffix) {
  std::string specific =
      "OTEL_EXPORTER_OTLP_" + std::string(SignalName(signal)) + "_" + std::string(suffix);
  // A blank per-signal value falls through to the generic variable. The name is returned too, so
  // that an error can say which of the two was wrong.
  if (auto v = env(specific); v && !Trim(*v, kBlanks).empty()) return std::make_pair(specific, *v);
  std::string generic = "OTEL_EXPORTER_OTLP_" + std::string(suffix);
  if (auto v = env(generic); v && !Trim(*v, kBlanks).empty()) return std::make_pair(generic, *v);
  return std::nullopt;
}

bool IsHttpUrl(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    // The strict comparison refuses a bare scheme with nothing after it. The match is
    // case-sensitive.
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The temporary string supplies the terminating zero that getenv needs and a string_view may
    // lack.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::vector<std::pair<std::string, std::string>>> ParseKeyValueList(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = Trim(text.substr(0, comma), kBlanks);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Blank entries are skipped and not counted: "a=1,,b" reports the missing "=" in entry 2.
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      return errors::New("missing \"=\" in entry " + std::to_string(out.size() + 1));
    }
    // Splitting and trimming come before decoding, so an escaped comma, equals sign or space stays
    // part of the text. Only the first "=" splits: "b=x%3Dy=z" gives key "b" and value "x=y=z".
    std::string key = UrlDecode(Trim(entry.substr(0, eq), kBlanks));
    if (key.empty()) return errors::New("empty key in entry " + std::to_string(out.size() + 1));
    out.emplace_back(std::move(key), UrlDecode(Trim(entry.substr(eq + 1), kBlanks)));
  }
  return out;
}

Result<ExporterConfig> ExporterConfigFromEnv(Signal signal, const EnvLookup& env) {
  ExporterConfig cfg;
  std::string specific = "OTEL_EXPORTER_OTLP_" + std::string(SignalName(signal)) + "_ENDPOINT";
  if (auto v = env(specific); v && !Trim(*v, kBlanks).empty()) {
    cfg.url = std::string(Trim(*v, kBlanks));
    if (!IsHttpUrl(cfg.url)) {
      return errors::New(specific + " is not an http or https URL: " + RedactUrl(cfg.url));
    }
  } else {
    std::string base(kDefaultOtlpEndpoint);
    if (auto g = env("OTEL_EXPORTER_OTLP_ENDPOINT"); g && !Trim(*g, kBlanks).empty()) {
      base = std::string(Trim(*g, kBlanks));
      if (!IsHttpUrl(base)) {
        return errors::New("OTEL_EXPORTER_OTLP_ENDPOINT is not an http or https URL: " +
                           RedactUrl(base));
      }
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    cfg.url = base + std::string(SignalPath(signal));
  }

  if (auto h = Lookup(env, signal, "HEADERS")) {
    auto parsed = ParseKeyValueList(h->second);
    if (!parsed.ok()) return errors::Wrap(parsed.error(), "malformed " + h->first);
    cfg.headers = std::move(*parsed);
  }

  if (auto t = Lookup(env, signal, "TIMEOUT")) {
    std::string_view text = Trim(t->second, kBlanks);
    int64_t ms = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The end pointer check refuses trailing text such as "10s", which from_chars alone would read
    // as 10. A number too large for int64_t sets ec.
    if (ec != std::errc() || ptr != text.data() + text.size() || ms <= 0) {
      return errors::New(t->first + " is not a positive number of milliseconds: \"" +
                         std::string(text) + "\"");
    }
    cfg.timeout = std::chrono::milliseconds(ms);
  }

  // Only the paths are recorded; the files are not opened here, so a wrong path does not fail at
  // this point.
  if (auto v = Lookup(env, signal, "CERTIFICATE")) cfg.caFile = v->second;
  if (auto v = Lookup(env, signal, "CLIENT_CERTIFICATE")) cfg.clientCertFile = v->second;
  if (auto v = Lookup(env, signal, "CLIENT_KEY")) cfg.clientKeyFile = v->second;
  return cfg;
}

std::string RedactUrl(std::string_view url) {
  size_t schemeEnd = url.find("://");
  size_t hostStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  // The search for "@" is confined to the part before the path, query or fragment, where an "@" is
  // ordinary text.
  size_t pathStart = url.find_first_of("/?#", hostStart);
  std::string_view authority =
      url.substr(hostStart, pathStart == std::string_view::npos ? std::string_view::npos
                                                                : pathStart - hostStart);
  // The last "@" ends the credentials, even when a password contains one: in "user:p@ss@host" at
  // is 9, and only "host" is kept.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostStart)) + std::string(url.substr(hostStart + at + 1));
}

}  // namespace velto::otel
