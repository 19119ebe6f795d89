// Commands of the command-line framework: a tree of commands with typed flags, a parser,
// a help screen and a documentation mode. Everything the framework prints goes to
// standard output (`Output`).
//
//   cli::Command cmd;
//   cmd.Name = "api";
//   cmd.Usage = "Run the Velto API server";
//   cmd.Flags = {cli::String("config", "Path to a TOML config file",
//                            cli::Default("velto.toml"), cli::EnvVar("VELTO_CONFIG"))};
//   cmd.Action = [](const Context& ctx, cli::Command& c) { return Serve(c.String("config")); };
//   if (Error err = cmd.Run(Context::Background(), args)) cli::Exit(err.Text(), 1);
//
// Parsing walks the arguments left to right: "--" ends the flags; "-h", "--help", or "help"
// as the last argument print the help screen and succeed; "help <name>" prints a
// subcommand's help; "-v"/"--version" print the version when there is one; a word selects
// a subcommand or becomes a positional argument; anything else starting with "-" is a flag
// ("--name=value", "--name value", "-name value"; a bool flag takes only "=value").
// With "mdx" as the last argument, `Run` prints a documentation page instead (mdx.h).
//
// Thread-compatible: a command is built, run and read on one thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/cli/flag.h"

namespace velto::cli {

class Command;
struct FrontMatter;

// The body of a command.
using Action = std::function<Error(const Context& ctx, Command& cmd)>;

// Where the framework prints (help, version, errors of Exit, documentation pages).
// Standard output; tests may point it elsewhere.
extern std::ostream* Output;

// Ends the process with a status. By default: flushes the standard streams and ends the
// process at once (quick_exit), without destroying objects with static storage, which
// threads still running may use. Tests may replace it.
extern std::function<void(int status)> ExitFunc;

// Prints a non-empty `message` and a line break on `Output`, then calls `ExitFunc`. Returns
// nil should `ExitFunc` return.
Error Exit(std::string_view message, int status);

class Command {
 public:
  // Filled by the caller.
  std::string Name;                          // the command word; first word of the usage path
  std::string Usage;                         // one-line summary
  std::string Description;                   // longer text for the help screen
  std::string Version;                       // when set: "-v"/"--version" and the VERSION section
  std::vector<Command> Commands;             // subcommands, in display and matching order
  std::vector<std::shared_ptr<Flag>> Flags;  // this command's own flags
  cli::Action Action;                        // the body; may be empty
  std::vector<std::string> Aliases;          // further words selecting this subcommand
  bool AcceptsArgs = false;                  // positional arguments allowed

  // Parses `args` (the program path first) and runs the selected command's action, or
  // prints help, the version or a documentation page.
  [[nodiscard]] Error Run(const Context& ctx, const std::vector<std::string>& args);

  // The value of the text flag `name`, or "" when this command has no such flag.
  std::string String(std::string_view name);
  bool Bool(std::string_view name);
  int Int(std::string_view name);
  int64_t Int64(std::string_view name);
  double Float(std::string_view name);
  velto::Duration Duration(std::string_view name);
  std::vector<std::string> StringSlice(std::string_view name);

  // Positional arguments found by the parser.
  const std::vector<std::string>& Args() const { return args_; }

  // Prints the help screen on `Output`.
  void PrintHelp() const;
  // The help screen's text.
  std::string HelpText() const;

  // The documentation page of this command (mdx.h).
  [[nodiscard]] Result<std::string> GenerateMDX(const FrontMatter* frontMatter) const;

  // Offers `args` to the documentation mode. Returns false when the request is not one
  // (no argument after the program path, or the last is not "mdx"); otherwise handles it
  // and stores its result in `*err`.
  bool HandleMDXRequest(const std::vector<std::string>& args, Error* err);

 private:
  [[nodiscard]] Error Parse(const Context& ctx, std::span<const std::string> args);
  [[nodiscard]] Error ParseFlag(std::span<const std::string> args, size_t& i);
  void BuildFlagMap();
  Flag* FindFlag(std::string_view name);
  Command* FindSubcommand(std::string_view word);
  std::string FlagNames() const;
  std::string UsagePath() const;
  template <class F>
  F* Typed(std::string_view name);

  std::string commandPath_;  // the documentation path (mdx.h)
  std::vector<std::string> args_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flagMap_;
  bool flagMapBuilt_ = false;
  const Command* parent_ = nullptr;  // set when the parser descends into this subcommand
};

}  // namespace velto::cli
