// The `api` program: the Velto API server.
//
//   api                          loads velto.toml (or $VELTO_CONFIG) and serves
//   api --config /etc/velto.toml
//   api --help                   the help screen
//   api mdx                      the command's documentation page
#include <string>
#include <vector>

#include "build/util/service_command.h"
#include "svc/api/config.h"
#include "svc/api/run.h"

int main(int argc, char** argv) {
  velto::util::RunServiceCommand<velto::api::Config>("api", "Run the Velto API server",
                                                     velto::api::Run,
                                                     std::vector<std::string>(argv, argv + argc));
  return 0;
}
