// libFuzzer target for the MySQL DSN parser (pkg/mysql dsn): any text parses or fails with
// an "invalid DSN: " error, without a fault. A parsed DSN names a known network and an
// address, its host and port read without a fault (a tcp port within 1-65535), and its
// redacted form hides a password.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/mysql/dsn.h"
#include "tools/fuzz/check.h"

using velto::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto dsn = velto::mysql::ParseDSN(in);
  if (!dsn.ok()) {
    Check(dsn.error().Text().starts_with("invalid DSN: "));
    return 0;
  }
  Check(dsn->Net == "tcp" || dsn->Net == "unix");
  Check(!dsn->Addr.empty());
  const std::string host = dsn->Host();
  const unsigned port = dsn->Port();
  if (dsn->Net == "unix") Check(host.empty() && port == 0);
  if (dsn->Net == "tcp") Check(port >= 1 && port <= velto::mysql::kMaxPort);
  const std::string redacted = dsn->Redacted();
  if (!dsn->Passwd.empty()) Check(redacted.starts_with(dsn->User + ":***@"));
  return 0;
}
