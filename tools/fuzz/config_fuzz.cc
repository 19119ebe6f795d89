// libFuzzer target for the configuration loader (pkg/config) with the API server's record:
// environment expansion, the TOML decoder, decoding into the record, defaults, directive
// rules and the record's own check. Any text loads or fails with a message, without a fault;
// a loaded record keeps the rules its directives set.
#include <cstdint>
#include <string_view>

#include "pkg/config/config.h"
#include "svc/api/config.h"
#include "tools/fuzz/check.h"

using velto::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = velto::config::LoadBytes<velto::api::Config>(in);
  if (!cfg.ok()) {
    Check(!cfg.error().Text().empty());
    return 0;
  }
  Check(cfg->HttpPort >= 1 && cfg->HttpPort <= 65535);
  Check(!cfg->RedisURL.empty() && !cfg->Region.empty());
  Check(cfg->TLS.CertFile.empty() == cfg->TLS.KeyFile.empty());
  return 0;
}
