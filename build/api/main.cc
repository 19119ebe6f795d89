// The `api` program: the Velto API server.
//
//   api                          loads velto.toml (or $VELTO_CONFIG) and serves
//   api --config /etc/velto.toml
//   api --help                   the help screen
//   api mdx                      the command's documentation page
#include <string>
#include <vector>

#include "build/util/service_command.h"
#include "pkg/logger/logger.h"
#include "svc/api/config.h"

namespace {

// Stands in for the service start-up until it exists: reports that the configuration
// loaded (never its secrets) and returns.
velto::Error Run(const velto::Context& ctx, velto::api::Config cfg) {
  velto::logger::Info("configuration loaded", "region", cfg.Region, "http_port", cfg.HttpPort);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  velto::util::RunServiceCommand<velto::api::Config>("api", "Run the Velto API server", Run,
                                                     std::vector<std::string>(argv, argv + argc));
  return 0;
}
