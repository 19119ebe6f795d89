/*
 * Parses a connection string into the options that Conn uses, rejecting malformed input with an
 * error. ParseDSN first cuts the text into scheme, user information, hosts, path and query, and
 * percent-decodes the pieces after cutting, so that escaped separators stay data. It then reads
 * the options, and last completes and checks the addresses, because an option may switch to HTTPS
 * and so change the default port. Options it does not know become server settings, which are sent
 * along with each request.
 */
#include "pkg/clickhouse/dsn.h"

#include <charconv>

#include "pkg/base/escape.h"

namespace velto::clickhouse {
namespace {

constexpr std::string_view kDefaultHTTPPort = "8123";
constexpr std::string_view kDefaultHTTPSPort = "8443";

// Shares its name with the library function it wraps, hence the qualified call inside. A "+" means
// a space in the query but stays a plus in user information and path, where it may be part of a
// password.
Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!velto::PercentDecode(s, out, plusIsSpace ? PlusSign::kSpace : PlusSign::kLiteral)) {
    return errors::New("invalid percent escape");
  }
  return out;
}

bool IsSettingName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An empty value reads as false, so a bare "secure" without "=" does not turn HTTPS on.
Result<bool> ParseBool(std::string_view key, std::string_view v) {
  if (v == "true" || v == "1" || v == "TRUE" || v == "True") return true;
  if (v == "false" || v == "0" || v == "FALSE" || v == "False" || v.empty()) return false;
  return errors::New("clickhouse DSN: " + std::string(key) + " must be true or false");
}

Error Fail(std::string message) { return errors::New("clickhouse DSN: " + std::move(message)); }

}  // namespace

Result<DSNOptions> ParseDSN(std::string_view dsn) {
  DSNOptions out;
  size_t schemeEnd = dsn.find("://");
  if (schemeEnd == std::string_view::npos) return Fail("missing scheme (http:// or https://)");
  std::string_view scheme = dsn.substr(0, schemeEnd);
  if (scheme == "https") {
    out.scheme = "https";
  } else if (scheme != "http" && scheme != "clickhouse") {
    return Fail("unsupported scheme \"" + std::string(scheme) + "\" (http or https)");
  }
  std::string_view rest = dsn.substr(schemeEnd + 3);
  std::string_view query;
  // The order of cuts matters: the first "?" ends everything before the options, then the first
  // "/" ends the hosts. A password containing either has to escape it.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The user information ends at the last "@": a password may contain "@" unescaped.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon ends the user name, so the password may contain further ones. From
    // u:p@ss:1@host come user "u" and password "p@ss:1".
    size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon), false);
    if (!user.ok()) return Fail("invalid user name");
    out.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(info.substr(colon + 1), false);
      if (!password.ok()) return Fail("invalid password escape");
      out.password = std::move(*password);
    }
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Checked before decoding, so an escaped slash may be part of the database name; trailing
  // slashes were dropped above.
  if (path.find('/') != std::string_view::npos) return Fail("path must name one database");
  auto database = PercentDecode(path, false);
  if (!database.ok()) return Fail("invalid database name");
  out.database = std::move(*database);

  bool secureScheme = out.scheme == "https";
  std::vector<std::string_view> hosts;
  // Only splits the list; "a,,b" gives an empty entry that is refused further down, as is a
  // missing host.
  for (size_t start = 0;;) {
    size_t comma = rest.find(',', start);
    hosts.push_back(rest.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  for (size_t start = 0; start < query.size();) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp - start);
    // Moved on before the pair is examined, so the continue for an empty pair, as in "a=1&&b=2",
    // cannot loop forever.
    start = amp == std::string_view::npos ? query.size() : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Key and value are decoded after the split, so %26 and %3D can stand inside them. A missing
    // "=" gives an empty value.
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key.ok() || !value.ok()) return Fail("invalid escape in option");
    const std::string& k = *key;
    const std::string& v = *value;
    if (k == "secure") {
      auto b = ParseBool(k, v);
      if (!b.ok()) return b.error();
      if (*b) out.scheme = "https";
    } else if (k == "compress") {
      if (v == "true" || v == "1" || v == "gzip") {
        out.compression = "gzip";
      } else if (v == "deflate" || v == "br" || v == "zstd") {
        out.compression = v;
      } else if (v == "false" || v == "0" || v == "none" || v.empty()) {
        out.compression.clear();
      } else {
        return Fail("compression \"" + v + "\" is not offered over HTTP (gzip, deflate, br, zstd)");
      }
    } else if (k == "dial_timeout" || k == "conn_max_lifetime") {
      auto d = ParseDuration(v);
      if (!d.ok() || *d < Duration::zero()) return Fail(k + " must be a duration such as 5s");
      (k == "dial_timeout" ? out.dialTimeout : out.connMaxLifetime) = *d;
    } else if (k == "max_open_conns") {
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value must be consumed, so "10x" fails, as does an empty value.
      if (ec != std::errc() || p != v.data() + v.size() || n < 0) {
        return Fail("max_open_conns must be a non-negative integer");
      }
      out.maxOpenConns = n;
    } else if (k == "connection_open_strategy") {
      if (v != "in_order" && v != "round_robin") {
        return Fail("connection_open_strategy must be in_order or round_robin");
      }
      out.roundRobin = v == "round_robin";
    } else if (k == "debug") {
      auto b = ParseBool(k, v);
      if (!b.ok()) return b.error();
      out.debug = *b;
    } else if (k == "skip_verify") {
      // Refused whatever its value, even false, so that nobody believes it had an effect.
      return Fail("skip_verify is not supported: the server's certificate is always verified");
    } else if (k == "username" || k == "password" || k == "database") {
      return Fail(k + " belongs in the DSN's user information or path, not in its options");
    } else {
      // A misspelt option also ends up here and is sent to the server as a setting. Repeated
      // settings are all kept, in order, whereas a repeated option above overwrites the earlier
      // one.
      if (!IsSettingName(k)) return Fail("invalid setting name \"" + k + "\"");
      out.settings.emplace_back(k, v);
    }
  }

  // Read after the options. With secure=true, "a,b:9000" becomes "a:8443" and "b:9000"; without it
  // the first would get 8123.
  bool https = out.scheme == "https";
  for (std::string_view host : hosts) {
    if (host.empty()) return Fail("empty address");
    std::string address(host);
    bool hasPort = false;
    if (host.front() == '[') {  // [::1]:8123
      size_t close = host.find(']');
      if (close == std::string_view::npos) return Fail("invalid address " + address);
      // The colons inside the brackets are not port separators, so only what follows "]" counts.
      // "[::1]" closes at index 4 of 5 characters and has no port.
      hasPort = close + 1 < host.size();
      if (hasPort && host[close + 1] != ':') return Fail("invalid address " + address);
    } else {
      hasPort = host.find(':') != std::string_view::npos;
    }
    if (!hasPort) {
      address += ":";
      address += (https || secureScheme) ? kDefaultHTTPSPort : kDefaultHTTPPort;
    } else {
      // The last colon is used so that a bracketed IPv6 address works too. "host:" leaves an empty
      // port, which fails to parse.
      std::string_view port = host.substr(host.rfind(':') + 1);
      int n = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) {
        return Fail("invalid port in address " + address);
      }
    }
    // URLFor puts the address into the URL without escaping it, so characters that would end or
    // alter the host part are refused here.
    for (char c : address) {
      if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || c == '%') {
        return Fail("invalid address " + address);
      }
    }
    out.addresses.push_back(std::move(address));
  }
  return out;
}

}  // namespace velto::clickhouse
