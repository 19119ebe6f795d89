// The generic command of a service program: one command with one flag, `config`, that
// loads the service's configuration record and runs the service body with it.
//
//   int main(int argc, char** argv) {
//     util::RunServiceCommand<api::Config>("api", "Run the Velto API server", api::Run,
//                                          std::vector<std::string>(argv, argv + argc));
//   }
//
// The flag's value comes from the command line, else from VELTO_CONFIG, else
// "velto.toml". A failure of loading comes back as "unable to load config: ...". The
// command takes no positional arguments; "help", "-h", "--help" and "mdx" as the last
// argument work as in pkg/cli. Runs on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/cli/cli.h"
#include "pkg/config/config.h"

namespace velto::util {

inline constexpr const char* kConfigFlag = "config";
inline constexpr const char* kConfigFlagUsage = "Path to a TOML config file";
inline constexpr const char* kDefaultConfigPath = "velto.toml";
inline constexpr const char* kConfigEnvVar = "VELTO_CONFIG";

// The service body: runs the service with its own copy of the loaded configuration until
// it shuts down.
template <class Cfg>
using ServiceBody = std::function<Error(const Context& ctx, Cfg cfg)>;

// The command, for callers that run it themselves (tests, other programs).
template <config::ConfigRecord Cfg>
cli::Command NewServiceCommand(std::string name, std::string usage, ServiceBody<Cfg> body) {
  cli::Command cmd;
  cmd.Name = std::move(name);
  cmd.Usage = std::move(usage);
  cmd.Flags = {cli::String(kConfigFlag, kConfigFlagUsage, cli::Default(kDefaultConfigPath),
                           cli::EnvVar(kConfigEnvVar))};
  cmd.Action = [body = std::move(body)](const Context& ctx, cli::Command& c) -> Error {
    auto cfg = config::Load<Cfg>(c.String(kConfigFlag));
    if (!cfg.ok()) return errors::Wrap(cfg.error(), "unable to load config");
    return body(ctx, std::move(*cfg));
  };
  return cmd;
}

// Runs the command on the process arguments with a background context, then ends the process
// through cli::Exit: on an error its text is printed on standard output and the status is 1,
// else the status is 0. The service's background threads may run until the very end, so the
// process must not end by destroying what they use (see cli::ExitFunc). Returns only when a
// test has replaced cli::ExitFunc.
template <config::ConfigRecord Cfg>
void RunServiceCommand(std::string name, std::string usage, ServiceBody<Cfg> body,
                       const std::vector<std::string>& args) {
  cli::Command cmd = NewServiceCommand<Cfg>(std::move(name), std::move(usage), std::move(body));
  if (Error err = cmd.Run(Context::Background(), args)) {
    cli::Exit(err.Text(), 1).Ignore();
    return;
  }
  cli::Exit("", 0).Ignore();
}

}  // namespace velto::util
