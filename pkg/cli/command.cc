/*
 * Turns a list of arguments into the run of one command. Run sets aside the program name and gives
 * a documentation request the first chance; Parse then walks the words from left to right, storing
 * flag values and handing the rest of the words to a subcommand once one matches. The command
 * where the walk ends checks its arguments and required flags before its action runs, and the
 * action reads values back through the typed getters. Help and messages go to the replaceable
 * global Output, and Exit ends the process through the equally replaceable ExitFunc.
 */
#include "pkg/cli/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "pkg/base/quote.h"
#include "pkg/cli/errors.h"

namespace velto::cli {
namespace {

// Column widths of the help screen.
constexpr int kFlagColumnWidth = 25;
constexpr size_t kMinCommandColumnWidth = 7;  // the width of "help, h"
constexpr size_t kCommandColumnPadding = 10;

// Text already wider than `width` is returned whole, so a long label shifts its row instead of
// being cut.
std::string Pad(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string FlagDisplayName(const std::string& name) {
  return name.size() == 1 ? "-" + name : "--" + name;
}

std::string FlagHelpDescription(const Flag& flag) {
  std::string out = flag.Usage();
  if (flag.Required()) out += " (required)";
  // The variable name and default come from BaseFlag; a flag of another kind shows just its usage
  // text and the required mark.
  const auto* base = dynamic_cast<const BaseFlag*>(&flag);
  if (base != nullptr && !base->EnvVar().empty()) out += " [$" + base->EnvVar() + "]";
  if (base != nullptr && !flag.Required()) {
    if (auto def = base->DefaultText()) out += " (default: " + *def + ")";
  }
  return out;
}

}  // namespace

std::ostream* Output = &std::cout;

// The streams are flushed by hand because quick_exit does not destroy static objects, whose
// destruction would otherwise write out buffered text.
std::function<void(int)> ExitFunc = [](int status) {
  Output->flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The process ends at once, as a Go program's os.Exit ends it: objects with static storage
  // are not destroyed, since threads of services that live as long as the process (caches,
  // pools, metric collectors) may still run and use them. What registered with at_quick_exit
  // still runs: the log buffer writes its last lines there.
  std::quick_exit(status);
};

// Returns, with an empty error, only if ExitFunc returns, as a replacement in a test may; the
// default one ends the process.
Error Exit(std::string_view message, int status) {
  if (!message.empty()) *Output << message << "\n";
  Output->flush();
  ExitFunc(status);
  return {};
}

Error Command::Run(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return ErrNoArguments;
  Error mdxErr;
  // Receives the full list, program name included. When it reports the request as handled, its
  // error, possibly empty, is the final result and no parsing follows.
  if (HandleMDXRequest(args, &mdxErr)) return mdxErr;
  return Parse(ctx, std::span<const std::string>(args).subspan(1));
}

// Built once per command, so a flag added to Flags after the first lookup or parse is not found by
// name. If two flags share a name, the later one wins.
void Command::BuildFlagMap() {
  if (flagMapBuilt_) return;
  for (const auto& flag : Flags) {
    if (flag) flagMap_[flag->Name()] = flag;
  }
  flagMapBuilt_ = true;
}

Flag* Command::FindFlag(std::string_view name) {
  BuildFlagMap();
  auto it = flagMap_.find(name);
  return it == flagMap_.end() ? nullptr : it->second.get();
}

// Returns the first match in order, by name or alias. The pointer leads into Commands and holds
// only while that vector is not changed.
Command* Command::FindSubcommand(std::string_view word) {
  for (auto& sub : Commands) {
    if (sub.Name == word) return &sub;
    if (std::find(sub.Aliases.begin(), sub.Aliases.end(), word) != sub.Aliases.end()) return &sub;
  }
  return nullptr;
}

std::string Command::FlagNames() const {
  if (Flags.empty()) return "none";
  std::vector<std::string> names;
  for (const auto& flag : Flags) {
    if (flag) names.push_back(flag->Name());
  }
  return Join(names, ", ");
}

Error Command::Parse(const Context& ctx, std::span<const std::string> args) {
  BuildFlagMap();
  std::vector<std::string> positional;
  // After "--" each word is positional, even one that looks like a flag or names a subcommand.
  bool flagsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (flagsEnded) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsEnded = true;
      continue;
    }
    // "help" as the last word means this command's own help. Handling that case here guarantees
    // that args[i + 1] exists in the branch below.
    if (arg == "-h" || arg == "--help" || (arg == "help" && i + 1 == args.size())) {
      PrintHelp();
      return {};
    }
    if (arg == "help") {
      const std::string& name = args[i + 1];
      Command* sub = FindSubcommand(name);
      if (sub == nullptr) return errors::New("unknown command: " + name);
      // The parent link is set just before use, because the usage line is built by climbing these
      // links.
      sub->parent_ = this;
      sub->PrintHelp();
      return {};
    }
    // Without a Version these words fall through to ordinary flag parsing, so a command may define
    // such a flag itself.
    if ((arg == "-v" || arg == "--version") && !Version.empty()) {
      *Output << Version << "\n";
      return {};
    }
    // A lone "-" counts as a word, not a flag.
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      if (Command* sub = FindSubcommand(arg)) {
        sub->parent_ = this;
        // The subcommand takes over the remaining words and its result is returned directly, so
        // this command's required-flag check and action are not reached.
        return sub->Parse(ctx, args.subspan(i + 1));
      }
      if (!Commands.empty()) {
        std::vector<std::string> names;
        for (const auto& sub : Commands) names.push_back(sub.Name);
        return errors::New("unknown command: " + arg +
                           "\nAvailable commands: " + Join(names, ", "));
      }
      positional.push_back(arg);
      continue;
    }
    // ParseFlag advances `i` when it takes the next word as the value, so the loop does not read
    // that word again.
    if (Error err = ParseFlag(args, i)) return err;
  }

  // Stored before the action runs so that it can read them; earlier returns, such as help, leave
  // the previous value in place.
  args_ = positional;
  if (!args_.empty() && !AcceptsArgs) {
    return errors::New("command " + Quote(Name) + " does not accept positional arguments, got: " +
                       args_.front() + "\nAvailable flags: " + FlagNames());
  }
  // Checked after the walk, so help and version work without the required flags. The first missing
  // flag is reported together with the help text, and the error is returned as well.
  for (const auto& flag : Flags) {
    if (flag && flag->Required() && !flag->HasValue()) {
      Error err = errors::New("required flag missing: " + flag->Name());
      *Output << "Error: " << err.Text() << "\n\n";
      PrintHelp();
      return err;
    }
  }
  if (Action) return Action(ctx, *this);
  // A command that only groups subcommands shows its help when no subcommand was given, and that
  // counts as success.
  if (!Commands.empty()) PrintHelp();
  return {};
}

// Expects args[i] to start with a dash and to be longer than that dash. One dash or two make no
// difference, and short flags are not bundled: "-abc" looks up a flag named "abc".
Error Command::ParseFlag(std::span<const std::string> args, size_t& i) {
  std::string_view rest = args[i];
  if (rest.starts_with("--")) {
    rest.remove_prefix(2);
  } else {
    rest.remove_prefix(1);
  }
  std::string_view name = rest;
  std::string_view value;
  bool hasValue = false;
  // Splits at the first '=', so "--filter=a=b" gives the name "filter" and the value "a=b".
  // "--name=" passes an empty value and does not take the next word.
  if (const size_t eq = rest.find('='); eq != std::string_view::npos) {
    name = rest.substr(0, eq);
    value = rest.substr(eq + 1);
    hasValue = true;
  }
  Flag* flag = FindFlag(name);
  if (flag == nullptr) {
    return errors::New("unknown flag: " + std::string(name) + "\nAvailable flags: " + FlagNames());
  }
  // A boolean flag never takes the next word: in "--verbose false", "false" is parsed as a
  // separate word. For other flags the next word is taken even if it starts with a dash, so
  // "--offset -5" yields "-5".
  if (!hasValue && dynamic_cast<BoolFlag*>(flag) == nullptr) {
    if (i + 1 >= args.size()) return errors::New("flag " + std::string(name) + " requires a value");
    value = args[++i];
  }
  return flag->Parse(value);
}

std::string Command::UsagePath() const {
  std::vector<std::string> names;
  // Climbs from this command to the root and then reverses the names. A command not yet reached
  // through its parent shows only its own name.
  for (const Command* c = this; c != nullptr; c = c->parent_) names.push_back(c->Name);
  std::reverse(names.begin(), names.end());
  return Join(names, " ");
}

std::string Command::HelpText() const {
  std::string out = "NAME:\n   " + Name;
  if (!Usage.empty()) out += " - " + Usage;
  out += "\n\n";
  if (!Description.empty()) out += "DESCRIPTION:\n   " + Description + "\n\n";
  out += "USAGE:\n   " + UsagePath();
  if (!Flags.empty()) out += " [options]";
  if (!Commands.empty()) out += " [command]";
  if (Action && Commands.empty()) out += " [arguments...]";
  out += "\n\n";
  if (!Version.empty()) out += "VERSION:\n   " + Version + "\n\n";
  if (!Commands.empty()) {
    // Rows are collected first because the column width depends on the longest label. With a
    // longest label of 12 characters, labels are padded to 22; with short ones the minimum gives
    // 17.
    std::vector<std::pair<std::string, std::string>> rows;
    size_t width = kMinCommandColumnWidth;
    for (const auto& sub : Commands) {
      std::string label = sub.Name;
      if (!sub.Aliases.empty()) label += ", " + Join(sub.Aliases, ", ");
      width = std::max(width, label.size());
      rows.emplace_back(std::move(label), sub.Usage);
    }
    rows.emplace_back("help, h", "Shows help for commands");
    out += "COMMANDS:\n";
    for (const auto& [label, usage] : rows) {
      out += "   " + Pad(label, width + kCommandColumnPadding) + " " + usage + "\n";
    }
    out += "\n";
  }
  if (!Flags.empty()) {
    out += "OPTIONS:\n";
    for (const auto& flag : Flags) {
      if (!flag) continue;
      out += "   " + Pad(FlagDisplayName(flag->Name()), kFlagColumnWidth) + " " +
             FlagHelpDescription(*flag) + "\n";
    }
    out += "\n";
  }
  out += "GLOBAL OPTIONS:\n";
  out += "   " + Pad("--help, -h", kFlagColumnWidth) + " show help\n";
  if (!Version.empty())
    out += "   " + Pad("--version, -v", kFlagColumnWidth) + " print the version\n";
  out += "\n";
  return out;
}

void Command::PrintHelp() const { *Output << HelpText(); }

template <class F>
F* Command::Typed(std::string_view name) {
  // Casting a null pointer gives null, so an unknown name and a flag of another type both end as
  // null.
  return dynamic_cast<F*>(FindFlag(name));
}

// This getter and those below return an empty or zero value when Typed finds nothing, so a
// misspelled name or wrong type raises no error.
std::string Command::String(std::string_view name) {
  auto* f = Typed<StringFlag>(name);
  return f ? f->Value() : std::string();
}
bool Command::Bool(std::string_view name) {
  auto* f = Typed<BoolFlag>(name);
  return f ? f->Value() : false;
}
int Command::Int(std::string_view name) {
  auto* f = Typed<IntFlag>(name);
  return f ? f->Value() : 0;
}
int64_t Command::Int64(std::string_view name) {
  auto* f = Typed<Int64Flag>(name);
  return f ? f->Value() : 0;
}
double Command::Float(std::string_view name) {
  auto* f = Typed<FloatFlag>(name);
  return f ? f->Value() : 0.0;
}
velto::Duration Command::Duration(std::string_view name) {
  auto* f = Typed<DurationFlag>(name);
  return f ? f->Value() : velto::Duration{};
}
std::vector<std::string> Command::StringSlice(std::string_view name) {
  auto* f = Typed<StringSliceFlag>(name);
  return f ? f->Value() : std::vector<std::string>{};
}

}  // namespace velto::cli
