#include "pkg/mysql/dsn.h"

#include <optional>
#include <string>

#include "pkg/base/duration.h"
#include "pkg/base/escape.h"
#include "pkg/base/parse.h"
#include "pkg/base/quote.h"

namespace velto::mysql {
namespace {

Error Invalid(std::string_view why) { return errors::New("invalid DSN: " + std::string(why)); }

// Query unescaping: "+" is a blank and "%XX" a byte.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  if (!PercentDecode(s, out, PlusSign::kSpace)) return Invalid("invalid escape in a parameter");
  return out;
}

Result<bool> ParseBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return Invalid("invalid bool value for " + std::string(name));
}

Error ApplyParam(DSN& d, std::string_view key, std::string_view value) {
  if (key == "parseTime") {
    auto b = ParseBool(key, value);
    if (!b.ok()) return b.error();
    d.ParseTime = *b;
  } else if (key == "loc") {
    if (value != "UTC") return Invalid("only loc=UTC is supported");
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto dur = ParseDuration(value);
    if (!dur.ok()) return Invalid("invalid duration for " + std::string(key));
    auto& target =
        key == "timeout" ? d.Timeout : (key == "readTimeout" ? d.ReadTimeout : d.WriteTimeout);
    target = *dur;
  } else if (key == "charset") {
    // The Go driver accepts a list; the first entry is the one used.
    d.Charset = std::string(value.substr(0, value.find(',')));
  } else if (key == "collation") {
    d.Collation = std::string(value);
  } else if (key == "tls") {
    if (value != "false" && value != "true" && value != "skip-verify" && value != "preferred") {
      return Invalid("unsupported tls value");
    }
    d.TLS = std::string(value);
  } else if (key == "interpolateParams" || key == "multiStatements" ||
             key == "allowNativePasswords" || key == "clientFoundRows" ||
             key == "maxAllowedPacket") {
    // Accepted for compatibility with DSNs written for the Go driver; our client always
    // prepares statements on the server and never sends several in one text.
  } else {
    return Invalid("unknown parameter");
  }
  return Error();
}

// The port of a tcp address, "" when it has none: the text after its last ':', unless
// that ':' is inside an IPv6 literal's brackets.
std::optional<std::string_view> PortText(std::string_view addr) {
  size_t colon = addr.rfind(':');
  size_t bracket = addr.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return std::nullopt;
  }
  return addr.substr(colon + 1);
}

// Decimal digits naming a port a connection can go to.
std::optional<unsigned> ReadPort(std::string_view text) {
  uint64_t port = 0;
  if (ParseUint(text, port) != ParseOutcome::kOk || port < 1 || port > kMaxPort) {
    return std::nullopt;
  }
  return static_cast<unsigned>(port);
}

}  // namespace

std::string DSN::Host() const {
  if (Net != "tcp") return "";
  if (!Addr.empty() && Addr.front() == '[') {
    size_t end = Addr.find(']');
    return end == std::string::npos ? Addr : Addr.substr(1, end - 1);
  }
  size_t colon = Addr.rfind(':');
  return colon == std::string::npos ? Addr : Addr.substr(0, colon);
}

unsigned DSN::Port() const {
  if (Net != "tcp") return 0;
  auto text = PortText(Addr);
  if (!text) return kDefaultPort;
  // ParseDSN refuses any other port; a DSN built by hand gets the default for one.
  return ReadPort(*text).value_or(kDefaultPort);
}

std::string DSN::Redacted() const {
  std::string out = User;
  if (!Passwd.empty()) out += ":***";
  if (!out.empty()) out += "@";
  out += Net + "(" + Addr + ")/" + DBName;
  if (ParseTime) out += "?parseTime=true";
  return out;
}

Result<DSN> ParseDSN(std::string_view s) {
  DSN d;
  size_t slash = s.rfind('/');
  // A '/' inside the parameters (a value) must not be taken as the separator.
  size_t question = s.find('?');
  if (question != std::string_view::npos) {
    size_t before = s.substr(0, question).rfind('/');
    slash = before;
  }
  if (slash == std::string_view::npos) {
    return Invalid("missing the slash separating the database name");
  }
  std::string_view head = s.substr(0, slash);
  std::string_view tail = s.substr(slash + 1);

  // [user[:password]@][net[(addr)]]
  size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    size_t colon = cred.find(':');
    if (colon == std::string_view::npos) {
      d.User = std::string(cred);
    } else {
      d.User = std::string(cred.substr(0, colon));
      d.Passwd = std::string(cred.substr(colon + 1));
    }
    head = head.substr(at + 1);
  }
  if (!head.empty()) {
    size_t open = head.find('(');
    if (open == std::string_view::npos) {
      d.Net = std::string(head);
    } else {
      if (head.back() != ')')
        return Invalid("network address not terminated (missing closing brace)");
      d.Net = std::string(head.substr(0, open));
      d.Addr = std::string(head.substr(open + 1, head.size() - open - 2));
    }
  }
  if (d.Net != "tcp" && d.Net != "unix") return Invalid("unknown network");
  if (d.Addr.empty()) d.Addr = d.Net == "tcp" ? "127.0.0.1:3306" : "/tmp/mysql.sock";
  if (d.Net == "tcp") {
    if (auto port = PortText(d.Addr); port && !ReadPort(*port)) {
      // The address, never the credentials before it: what an operator mistyped, named.
      return Invalid("invalid port " + Quote(*port) + " in address " + Quote(d.Addr) +
                     ": a port is a number from 1 to " + std::to_string(kMaxPort));
    }
  }

  size_t q = tail.find('?');
  auto db = Unescape(tail.substr(0, q));
  if (!db.ok()) return db.error();
  d.DBName = *db;
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      if (kv.empty()) continue;
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return Invalid("invalid DSN parameter");
      auto key = Unescape(kv.substr(0, eq));
      auto value = Unescape(kv.substr(eq + 1));
      if (!key.ok()) return key.error();
      if (!value.ok()) return value.error();
      if (Error e = ApplyParam(d, *key, *value)) return e;
    }
  }
  return d;
}

}  // namespace velto::mysql
