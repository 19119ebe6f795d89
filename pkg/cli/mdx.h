// Documentation pages: with "mdx" as the last argument, `Command::Run` prints an MDX page
// (Markdown with embedded components) for the command named by the preceding arguments,
// instead of parsing them. No flag is parsed, no required flag tested, no action run.
//
//   api mdx             the root command's page (title "Api")
//   velto deploy mdx    the page of the subcommand "deploy"
//
// A page has YAML front matter, the description as body text (its upper-case headings such
// as "NOTES:" become "## Notes"), the command syntax, examples taken from an "EXAMPLES:"
// block of the description, a quick reference of subcommands, and one callout per flag.
// Pure text generation; thread-compatible like the command it reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace velto::cli {

class Command;

struct FrontMatter {
  std::string Title;
  std::string Description;
};

struct MDXSubcommand {
  std::string Name;
  std::string Usage;
  std::string Description;  // the first sentence of the subcommand's description
  std::vector<std::string> Aliases;
};

struct MDXExample {
  std::string Title;
  std::string Command;
  std::string Comment;
};

struct MDXFlag {
  std::string Name;
  std::string Description;  // the flag's usage text
  std::string Type;         // "string", "boolean", "integer", "float", "duration", "string[]"
  std::string Default;      // as the help screen shows it, or ""
  std::string EnvVar;
  bool Required = false;
};

// Everything a page shows, gathered from one command.
struct MDXData {
  std::string Name;
  std::string Usage;
  std::string Description;  // cleaned; the usage line when the command has none
  bool HasSubcmds = false;
  std::vector<MDXSubcommand> Subcommands;
  std::vector<MDXExample> Examples;
  std::vector<MDXFlag> Flags;
  std::string CommandType;  // "parent", "leaf" or "service"
  const cli::FrontMatter* FrontMatter = nullptr;
  std::string CommandPath;  // the path requested, or the command's name
};

// The page of `cmd`; ErrCommandNil when `cmd` is null.
[[nodiscard]] Result<std::string> GenerateMDX(const Command* cmd, const FrontMatter* frontMatter);

namespace internal {
// Pieces of the page generation, exposed for tests.
MDXData BuildMDXData(const Command& cmd, std::string_view commandPath,
                     const cli::FrontMatter* frontMatter);
std::string RenderMDX(const MDXData& data);
std::string CleanDescription(std::string_view description);
std::string FirstSentence(std::string_view description);
std::vector<MDXExample> ExtractExamples(std::string_view description, std::string_view name);
std::string TitleCase(std::string_view text);
}  // namespace internal

}  // namespace velto::cli
