/*
 * Turns a command and its flags into a documentation page when the last argument is mdx.
 * HandleMDXRequest follows the words before it down the command tree, stores the path in the
 * command it reaches and asks that command for its page. BuildMDXData gathers the content into one
 * MDXData, and RenderMDX writes the text from that struct alone. The path has to be stored first,
 * because page generation reads it back from the command. CleanDescription drops the examples
 * block that ExtractExamples looks for, so both need the raw description.
 */
#include "pkg/cli/mdx.h"

#include <re2/re2.h>

#include <cctype>
#include <iostream>

#include "pkg/base/strings.h"
#include "pkg/cli/command.h"
#include "pkg/cli/errors.h"

namespace velto::cli {
namespace {

// The program name that documentation pages put in front of every command path.
constexpr std::string_view kProgramName = "velto";
constexpr std::string_view kMDXArgument = "mdx";
constexpr std::string_view kNoDescription = "No description available";
constexpr std::string_view kRequiredBanner =
    "Some flags are required for this command to work properly.";

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

size_t CountDashPairs(std::string_view s) {
  size_t count = 0;
  // Resuming two characters further on keeps matches from overlapping, so a run of four dashes
  // counts as two.
  for (size_t pos = s.find("--"); pos != std::string_view::npos; pos = s.find("--", pos + 2)) {
    ++count;
  }
  return count;
}

// Titles of examples without a comment, by how many long options the command line uses.
std::string ExampleTitle(std::string_view command) {
  const size_t options = CountDashPairs(command);
  if (options == 0) return "Basic usage";
  if (options == 1) return "Basic configuration";
  if (options <= 3) return "With options";
  return "Advanced configuration";
}

void AppendFlags(std::string& out, const MDXData& data) {
  bool anyRequired = false;
  for (const auto& flag : data.Flags) anyRequired = anyRequired || flag.Required;
  if (anyRequired) {
    out += "<Banner type=\"warn\">\n";
    out += kRequiredBanner;
    out += "\n</Banner>\n\n";
  }
  if (data.HasSubcmds) {
    out += "## Global Flags\n\nThese flags apply to all subcommands:\n\n";
  } else {
    out += "## Flags\n\n";
  }
  for (size_t i = 0; i < data.Flags.size(); ++i) {
    const MDXFlag& flag = data.Flags[i];
    // The blank line goes between callouts and not after the last, which leaves the end of the
    // page to RenderMDX.
    if (i) out += "\n";
    out += "<Callout type=\"info\" title=\"--" + flag.Name;
    if (flag.Required) out += " (required)";
    out += "\">\n" + flag.Description + "\n\n";
    out += "- **Type:** " + flag.Type + "\n";
    if (!flag.Default.empty()) out += "- **Default:** `" + flag.Default + "`\n";
    if (!flag.EnvVar.empty()) out += "- **Environment:** `" + flag.EnvVar + "`\n";
    out += "</Callout>\n";
  }
}

}  // namespace

namespace internal {

std::string TitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool startOfWord = true;
  for (char c : text) {
    // The character functions are undefined for negative values other than EOF, which a plain char
    // can hold for non-ASCII bytes.
    const auto u = static_cast<unsigned char>(c);
    // Digits, apostrophes and bytes from 0x80 up continue a word, so "don't" becomes "Don't" and a
    // UTF-8 character does not split one. Everything else starts a new word: "dry-run" becomes
    // "Dry-Run".
    if (std::isalnum(u) || c == '\'' || u >= 0x80) {
      out += static_cast<char>(startOfWord ? std::toupper(u) : std::tolower(u));
      startOfWord = false;
    } else {
      out += c;
      startOfWord = true;
    }
  }
  return out;
}

std::string CleanDescription(std::string_view description) {
  std::string text(description);
  // This cut must come before the heading search, or the examples would stay in the body under a
  // heading of their own.
  if (const size_t cut = text.find("\nEXAMPLES:"); cut != std::string::npos) text.resize(cut);

  static const RE2 kHeading(R"(\n([A-Z][A-Z\s]+):\s*\n)");
  std::string out;
  // Both input and match point into text, so text must not change until the loop is done; the
  // offsets are differences from its data pointer.
  re2::StringPiece input(text);
  re2::StringPiece match[2];
  size_t pos = 0;
  // Each round copies the text before a heading, writes the new heading and moves past the old
  // one. In "Runs the thing.\nNOTES:\nBe careful." the match starts at 15 and is 8 long, so pos
  // becomes 23, where "Be careful." begins.
  while (pos <= text.size() && kHeading.Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    out.append(text, pos, start - pos);
    out += "\n## " +
           TitleCase(AsciiLower(TrimSpace(std::string_view(match[1].data(), match[1].size())))) +
           "\n\n";
    pos = start + match[0].size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return std::string(TrimSpace(out));
}

std::string FirstSentence(std::string_view description) {
  if (description.empty()) return "";
  static const RE2 kSentenceEnd(R"([.!?]\s)");
  re2::StringPiece match;
  std::string_view sentence = description;
  // The mark must be followed by whitespace, so the dot in "v1.2 is out" ends nothing. The cut
  // leaves the mark out and a full stop is added below: "Ship it! Now" gives "Ship it."
  if (kSentenceEnd.Match(re2::StringPiece(description.data(), description.size()), 0,
                         description.size(), RE2::UNANCHORED, &match, 1)) {
    sentence = description.substr(0, static_cast<size_t>(match.data() - description.data()));
  }
  std::string out(TrimSpace(sentence));
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

std::vector<MDXExample> ExtractExamples(std::string_view description, std::string_view name) {
  std::vector<MDXExample> examples;
  // The lazy group ends at the first line that opens with an upper-case heading and a colon, or at
  // the end of the text. An indented heading does not end it, since the capital must directly
  // follow the line break.
  static const RE2 kBlock(R"((?s)EXAMPLES:\s*(.*?)(?:\n[A-Z][A-Z \t]*:|\z))");
  re2::StringPiece block;
  if (!RE2::PartialMatch(re2::StringPiece(description.data(), description.size()), kBlock,
                         &block)) {
    return examples;
  }
  std::string_view rest(block.data(), block.size());
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Prose and calls of other tools are left out by requiring the command's name somewhere in the
    // line.
    if (line.empty() || line.front() == '#' || line.find(name) == std::string_view::npos) continue;
    MDXExample example;
    // The first # splits command from comment. Without one, hash is npos and substr takes the
    // whole line.
    const size_t hash = line.find('#');
    example.Command = std::string(TrimSpace(line.substr(0, hash)));
    if (hash != std::string_view::npos)
      example.Comment = std::string(TrimSpace(line.substr(hash + 1)));
    if (!example.Comment.empty()) {
      example.Title = example.Comment;
      example.Title[0] =
          static_cast<char>(std::toupper(static_cast<unsigned char>(example.Title[0])));
    } else {
      example.Title = ExampleTitle(example.Command);
    }
    examples.push_back(std::move(example));
  }
  return examples;
}

MDXData BuildMDXData(const Command& cmd, std::string_view commandPath,
                     const cli::FrontMatter* frontMatter) {
  MDXData data;
  data.Name = cmd.Name;
  data.Usage = cmd.Usage;
  // RenderMDX relies on this fallback: a description equal to the usage tells it that the command
  // has none of its own.
  data.Description = cmd.Description.empty() ? cmd.Usage : CleanDescription(cmd.Description);
  data.HasSubcmds = !cmd.Commands.empty();
  for (const auto& sub : cmd.Commands) {
    data.Subcommands.push_back({sub.Name, sub.Usage, FirstSentence(sub.Description), sub.Aliases});
  }
  if (!cmd.Description.empty()) data.Examples = ExtractExamples(cmd.Description, cmd.Name);
  for (const auto& flag : cmd.Flags) {
    if (!flag) continue;
    // The braces fill the fields by position, so their order in MDXFlag matters. The type stays
    // "unknown" for a flag that does not derive from BaseFlag.
    MDXFlag doc{flag->Name(), flag->Usage(), "unknown", "", "", flag->Required()};
    if (const auto* base = dynamic_cast<const BaseFlag*>(flag.get())) {
      doc.Type = base->DocType();
      doc.Default = base->DefaultText().value_or("");
      doc.EnvVar = base->EnvVar();
    }
    data.Flags.push_back(std::move(doc));
  }
  data.CommandType = data.HasSubcmds ? "parent" : (cmd.Action ? "leaf" : "service");
  // Only the pointer is kept, so the front matter must outlive data.
  data.FrontMatter = frontMatter;
  data.CommandPath = commandPath.empty() ? cmd.Name : std::string(commandPath);
  return data;
}

std::string RenderMDX(const MDXData& data) {
  std::string out = "---\n";
  if (data.FrontMatter != nullptr) {
    out += "title: \"" + data.FrontMatter->Title + "\"\n";
    out += "description: \"" + data.FrontMatter->Description + "\"\n";
  } else {
    out += "title: \"" + TitleCase(data.Name) + "\"\n";
    out += "description: \"" + data.Usage + "\"\n";
  }
  out += "---\n\n";

  std::string body;
  // A parent prints its description even if that is just the usage line. A leaf leaves the body
  // out in that case, as the line would only repeat the usage.
  if (data.HasSubcmds) {
    body = data.Description;
  } else if (data.Description.empty()) {
    body = data.Usage;
  } else if (data.Description != data.Usage) {
    body = data.Description;
  }
  if (!body.empty()) out += body + "\n\n";

  out += "## Command Syntax\n\n```bash\n";
  out += std::string(kProgramName) + " " + data.CommandPath;
  if (!data.Flags.empty()) out += " [flags]";
  out += "\n```\n";

  if (data.HasSubcmds) {
    out += "\n## Quick Reference\n\n";
    for (const auto& sub : data.Subcommands) {
      out += "- `" + std::string(kProgramName) + " " + data.CommandPath + " " + sub.Name + "` - " +
             sub.Usage + "\n";
    }
  } else if (!data.Examples.empty()) {
    out += "\n## Examples\n";
    for (const auto& example : data.Examples) {
      out += "\n### " + example.Title + "\n\n```bash\n" + example.Command + "\n```\n";
    }
  }

  if (!data.Flags.empty()) {
    out += "\n";
    AppendFlags(out, data);
  }
  // Parent pages end right after their last element; leaf pages with a line break.
  if (data.HasSubcmds && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace internal

Result<std::string> GenerateMDX(const Command* cmd, const FrontMatter* frontMatter) {
  if (cmd == nullptr) return ErrCommandNil;
  return cmd->GenerateMDX(frontMatter);
}

Result<std::string> Command::GenerateMDX(const FrontMatter* frontMatter) const {
  return internal::RenderMDX(internal::BuildMDXData(*this, commandPath_, frontMatter));
}

bool Command::HandleMDXRequest(const std::vector<std::string>& args, Error* err) {
  // False means that this is no page request and err is untouched. True means the request was
  // dealt with, and err then tells success from failure.
  if (args.size() < 2 || args.back() != kMDXArgument) return false;
  std::vector<std::string> path(args.begin() + 1, args.end() - 1);

  std::vector<std::string> lookup = path;
  // The command's own name may lead the path, so "api mdx" and "api api mdx" reach the same
  // command. The full path is kept for messages and the page.
  if (!lookup.empty() && lookup.front() == Name) lookup.erase(lookup.begin());
  Command* target = this;
  for (const auto& word : lookup) {
    Command* next = nullptr;
    // Names are compared exactly and aliases are not consulted; the first match wins.
    for (auto& sub : target->Commands) {
      if (sub.Name == word) {
        next = &sub;
        break;
      }
    }
    if (next == nullptr) {
      *err =
          errors::WrapWithText(ErrCommandNotFound, "command not found: '" + JoinWords(path) + "'");
      return true;
    }
    target = next;
  }

  FrontMatter front;
  if (!path.empty()) {
    front.Title = internal::TitleCase(path.back());
    front.Description = target->Usage.empty() ? std::string(kNoDescription) : target->Usage;
  } else {
    front.Title = internal::TitleCase(Name);
    front.Description = Usage;
  }
  target->commandPath_ = JoinWords(path);
  // The whole page is built before printing starts, so a failure here prints no partial page.
  auto page = target->GenerateMDX(&front);
  if (!page.ok()) {
    *err = internal::WrapAll("failed to generate MDX: " + page.error().Text(),
                             {ErrMDXGeneration, page.error()});
    return true;
  }
  *Output << *page;
  Output->flush();
  *err = Error();
  return true;
}

}  // namespace velto::cli
