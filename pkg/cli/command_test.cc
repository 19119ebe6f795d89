/*
 * Runs small command trees through Command::Run and compares the returned error, the captured
 * output and what the actions recorded through pointers. ServiceCommand builds a single command
 * with one text flag, Tree a root with two subcommands and flags of several kinds. Flags read
 * their environment variable while they are built, so a ScopedEnv has to come before the command
 * that depends on it. Parsed values stay in the flag objects, so a test that expects defaults
 * again builds a new command. The last test runs Exit in a child process.
 */
#include "pkg/cli/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/cli/clitest/clitest.h"
#include "pkg/cli/errors.h"

namespace velto::cli {
namespace {

using clitest::CaptureOutput;
using clitest::ScopedEnv;

// A command like the service's: one text flag with default and environment variable.
Command ServiceCommand(std::string* seen, int* runs) {
  Command cmd;
  cmd.Name = "api";
  cmd.Usage = "Run the Velto API server";
  cmd.Flags = {String("config", "Path to a TOML config file", Default("velto.toml"),
                      EnvVar("CLI_TEST_CONFIG"))};
  // The action keeps the two raw pointers, so the caller's variables must outlive the command.
  // Counting runs separately from the text tells an action that saw an empty config from one that
  // did not run.
  cmd.Action = [seen, runs](const Context&, Command& c) -> Error {
    *seen = c.String("config");
    ++*runs;
    return {};
  };
  return cmd;
}

// Compared byte for byte, so padding and the closing blank line count. The default is the flag's
// current value in quotes, which is why the environment variable must not supply one here.
constexpr const char* kServiceHelp =
    "NAME:\n"
    "   api - Run the Velto API server\n"
    "\n"
    "USAGE:\n"
    "   api [options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --config                  Path to a TOML config file [$CLI_TEST_CONFIG] (default: "
    "\"velto.toml\")\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h                show help\n"
    "\n";

// Parsing overwrites the value that the help screen prints as default, so "--config a.toml --help"
// shows "a.toml" there. The text is derived from kServiceHelp to keep the two in step; if the
// quoted default were missing from it, find would return npos and replace would throw during
// static initialization.
const std::string kServiceHelpAfterConfig = [] {
  std::string help = kServiceHelp;
  const std::string from = "\"velto.toml\"";
  help.replace(help.find(from), from.size(), "\"a.toml\"");
  return help;
}();

TEST(CommandTest, ParsesTheServiceCommandLine) {
  // Must stand before the first ServiceCommand call: a non-empty inherited value would displace
  // velto.toml at construction.
  ScopedEnv env("CLI_TEST_CONFIG", nullptr);
  // A case with both wantErr and wantOut empty expects the action to run exactly once; otherwise
  // it must not run, and wantConfig is ignored.
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;     // "" for success
    std::string wantConfig;  // when the action ran
    std::string wantOut;
  };
  // Unknown flags and refused positional arguments end with this list of flags; a flag lacking its
  // value does not.
  const std::string flagsLine = "\nAvailable flags: config";
  // Arguments take effect left to right, so "--nope --help" fails on the flag before help is seen.
  // A value flag takes the next argument even when it starts with a dash, as with -weird.toml,
  // while a lone "-" is a positional argument. "--config=" stores an empty text and still runs the
  // action, because the flag is not required. After "--", both "--config" and "help" are plain
  // positional arguments.
  const Case cases[] = {
      {{"api"}, "", "velto.toml", ""},
      {{"api", "--config=a.toml"}, "", "a.toml", ""},
      {{"api", "--config", "a.toml"}, "", "a.toml", ""},
      {{"api", "-config", "a.toml"}, "", "a.toml", ""},
      {{"api", "-config=a.toml"}, "", "a.toml", ""},
      {{"api", "--config="}, "", "", ""},
      {{"api", "--config", "-weird.toml"}, "", "-weird.toml", ""},
      {{"api", "--config"}, "flag config requires a value", "", ""},
      // The help screen shows the value at the time of printing.
      {{"api", "--config", "a.toml", "--help"}, "", "", kServiceHelpAfterConfig},
      {{"api", "-h"}, "", "", kServiceHelp},
      {{"api", "help"}, "", "", kServiceHelp},
      {{"api", "--nope", "--help"}, "unknown flag: nope" + flagsLine, "", ""},
      {{"api", "--", "--config"},
       "command \"api\" does not accept positional arguments, got: --config" + flagsLine,
       "",
       ""},
      {{"api", "extra"},
       "command \"api\" does not accept positional arguments, got: extra" + flagsLine,
       "",
       ""},
      {{"api", "-"},
       "command \"api\" does not accept positional arguments, got: -" + flagsLine,
       "",
       ""},
      {{"api", "-v"}, "unknown flag: v" + flagsLine, "", ""},
      {{"api", "--version"}, "unknown flag: version" + flagsLine, "", ""},
      {{"api", "help", "deploy"}, "unknown command: deploy", "", ""},
      {{"api", "--", "help"},
       "command \"api\" does not accept positional arguments, got: help" + flagsLine,
       "",
       ""},
  };
  for (const auto& c : cases) {
    // A sentinel no case expects, so an action that did not run cannot pass for one that read an
    // empty config.
    std::string seen = "<not run>";
    int runs = 0;
    // Built anew for each case, since a value parsed in one case would otherwise be the starting
    // value of the next.
    Command cmd = ServiceCommand(&seen, &runs);
    CaptureOutput out;
    Error err = cmd.Run(Context::Background(), c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(err ? err.Text() : "", c.wantErr) << label;
    EXPECT_EQ(out.Text(), c.wantOut) << label;
    // Help also returns no error, so success alone does not prove that the action should have run;
    // empty output is needed as well.
    if (c.wantErr.empty() && c.wantOut.empty()) {
      EXPECT_EQ(runs, 1) << label;
      EXPECT_EQ(seen, c.wantConfig) << label;
    } else {
      EXPECT_EQ(runs, 0) << label;
    }
  }
}

TEST(CommandTest, NoArguments) {
  Command cmd;
  // The list lacks even the program path, which is different from {"api"}, where the path is
  // present and the action runs.
  EXPECT_EQ(cmd.Run(Context::Background(), {}), ErrNoArguments);
}

TEST(CommandTest, EnvironmentValueIsShownAsDefaultAndUsed) {
  // Set before either command is built, because both flags read it in their constructor functions.
  ScopedEnv env("CLI_TEST_CONFIG", "/etc/velto/prod.toml");
  std::string seen;
  int runs = 0;
  Command cmd = ServiceCommand(&seen, &runs);
  {
    CaptureOutput out;
    // A nil Error converts to false, so ASSERT_FALSE on Run means success throughout these tests.
    ASSERT_FALSE(cmd.Run(Context::Background(), {"api", "--help"}));
    EXPECT_NE(out.Text().find("(default: \"/etc/velto/prod.toml\")"), std::string::npos);
  }
  // A second command shows that the environment value reaches the action without any help request
  // before it.
  Command again = ServiceCommand(&seen, &runs);
  ASSERT_FALSE(again.Run(Context::Background(), {"api"}));
  EXPECT_EQ(seen, "/etc/velto/prod.toml");
}

// A tree with subcommands, aliases, a version and flags of several kinds.
Command Tree(std::vector<std::string>* trail) {
  // The caller's trail must outlive the tree. Copying a Command copies shared pointers to its
  // flags, so the deploy inside root uses the same flag objects as the local one, and a value
  // parsed in one run is still there in the next run of the same tree.
  Command deploy;
  deploy.Name = "deploy";
  deploy.Aliases = {"d", "ship"};
  deploy.Usage = "Deploy an image";
  deploy.Description = "Creates a deployment.";
  // Lets the later cases pass words such as "x" without an error; the service command above
  // refuses them.
  deploy.AcceptsArgs = true;
  // The defaults cover the ways a help line can end. The limit needs int64_t{10}, since a plain 10
  // is an int and an int64 flag refuses it.
  deploy.Flags = {
      String("image", "Container image", Required()),
      Bool("wait", "Wait for it"),
      Int("replicas", "How many", Default(2)),
      DurationFlagOf("timeout", "Give up after", Default(Duration(std::chrono::seconds(90)))),
      StringSlice("tag", "Tags", Default(std::vector<std::string>{"a", "b"})),
      Float("ratio", "Traffic share"),
      Int64("limit", "Bytes", Default(int64_t{10}))};
  deploy.Action = [trail](const Context&, Command& c) -> Error {
    // Records values as the action sees them, so one string comparison checks parsing, defaults
    // and the number of positional arguments together.
    trail->push_back("deploy image=" + c.String("image") + " wait=" + (c.Bool("wait") ? "1" : "0") +
                     " replicas=" + std::to_string(c.Int("replicas")) +
                     " args=" + std::to_string(c.Args().size()));
    return {};
  };
  Command status;
  status.Name = "status";
  status.Usage = "Show status";
  Command root;
  root.Name = "velto";
  root.Usage = "The platform";
  root.Version = "1.2.3";
  // Shares its letter with the version switch on purpose: the root also has a Version, and the
  // "-v" case below checks which of them wins.
  root.Flags = {Bool("v", "Verbose")};
  root.Commands = {deploy, status};
  return root;
}

TEST(CommandTest, HelpScreensByteForByte) {
  std::vector<std::string> trail;
  Command root = Tree(&trail);
  CaptureOutput out;
  ASSERT_FALSE(root.Run(Context::Background(), {"velto", "--help"}));
  // A one-letter flag is printed with a single dash. Setting Version adds both the VERSION section
  // and the --version row, and the longest command label, "deploy, d, ship", decides where the
  // command summaries start.
  EXPECT_EQ(out.Text(),
            "NAME:\n"
            "   velto - The platform\n"
            "\n"
            "USAGE:\n"
            "   velto [options] [command]\n"
            "\n"
            "VERSION:\n"
            "   1.2.3\n"
            "\n"
            "COMMANDS:\n"
            "   deploy, d, ship           Deploy an image\n"
            "   status                    Show status\n"
            "   help, h                   Shows help for commands\n"
            "\n"
            "OPTIONS:\n"
            "   -v                        Verbose (default: false)\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --help, -h                show help\n"
            "   --version, -v             print the version\n"
            "\n");

  CaptureOutput sub;
  // The alias selects the subcommand, but the page and its usage path carry the real name,
  // preceded by the parent's.
  ASSERT_FALSE(root.Run(Context::Background(), {"velto", "help", "ship"}));
  // A bool shows its default even when false, whereas ratio is 0 without an environment value and
  // shows none. The 90 seconds print as 1m30s.
  EXPECT_EQ(sub.Text(),
            "NAME:\n"
            "   deploy - Deploy an image\n"
            "\n"
            "DESCRIPTION:\n"
            "   Creates a deployment.\n"
            "\n"
            "USAGE:\n"
            "   velto deploy [options] [arguments...]\n"
            "\n"
            "OPTIONS:\n"
            "   --image                   Container image (required)\n"
            "   --wait                    Wait for it (default: false)\n"
            "   --replicas                How many (default: 2)\n"
            "   --timeout                 Give up after (default: 1m30s)\n"
            "   --tag                     Tags (default: [\"a\", \"b\"])\n"
            "   --ratio                   Traffic share\n"
            "   --limit                   Bytes (default: 10)\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --help, -h                show help\n"
            "\n");
  // Printing help for a subcommand must not run its action.
  EXPECT_TRUE(trail.empty());
}

TEST(CommandTest, CommandColumnIsAtLeastAsWideAsHelp) {
  Command ls;
  ls.Name = "ls";
  ls.Usage = "List";
  Command root;
  root.Name = "tool";
  // The label "ls" is shorter than "help, h", so the built-in row sets the column width. Without
  // flags or a summary, the OPTIONS section, the [options] word and the dash after the name
  // disappear too.
  root.Commands = {ls};
  CaptureOutput out;
  ASSERT_FALSE(root.Run(Context::Background(), {"tool", "help"}));
  EXPECT_EQ(out.Text(),
            "NAME:\n"
            "   tool\n"
            "\n"
            "USAGE:\n"
            "   tool [command]\n"
            "\n"
            "COMMANDS:\n"
            "   ls                List\n"
            "   help, h           Shows help for commands\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --help, -h                show help\n"
            "\n");
}

TEST(CommandTest, SubcommandsVersionAndRequiredFlags) {
  std::vector<std::string> trail;
  Command root = Tree(&trail);
  {
    CaptureOutput out;
    ASSERT_FALSE(root.Run(Context::Background(), {"velto", "-v"}));  // version wins over flag
    EXPECT_EQ(out.Text(), "1.2.3\n");
  }
  {
    CaptureOutput out;
    Error err = root.Run(Context::Background(), {"velto", "nope"});
    // The suggestions list the names of the subcommands, not their aliases.
    EXPECT_EQ(err.Text(), "unknown command: nope\nAvailable commands: deploy, status");
  }
  {
    CaptureOutput out;
    Error err = root.Run(Context::Background(), {"velto", "h"});
    EXPECT_EQ(err.Text(), "unknown command: h\nAvailable commands: deploy, status");
  }
  {
    // Without action, a command with subcommands prints its help and succeeds.
    CaptureOutput out;
    ASSERT_FALSE(root.Run(Context::Background(), {"velto"}));
    EXPECT_TRUE(out.Text().starts_with("NAME:\n   velto - The platform\n"));
  }
  {
    CaptureOutput out;
    Error err = root.Run(Context::Background(), {"velto", "d", "--wait"});
    // The required check fails after parsing, and the command then prints the error and its own
    // help besides returning the error.
    EXPECT_EQ(err.Text(), "required flag missing: image");
    EXPECT_TRUE(out.Text().starts_with("Error: required flag missing: image\n\nNAME:\n   deploy"))
        << out.Text();
    EXPECT_NE(out.Text().find("USAGE:\n   velto deploy [options]"), std::string::npos);
  }
  {
    CaptureOutput out;
    // Because --wait does not consume "x", that word becomes the one positional argument, and
    // flags are still recognized after it.
    ASSERT_FALSE(root.Run(Context::Background(),
                          {"velto", "ship", "--wait", "x", "-image", "nginx", "--replicas=3"}));
    // Fatal on failure, since calling back() on an empty trail would be undefined.
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail.back(), "deploy image=nginx wait=1 replicas=3 args=1");
  }
  {
    // A bool flag never takes the next argument; "=false" turns it off.
    root = Tree(&trail);
    CaptureOutput out;
    ASSERT_FALSE(root.Run(Context::Background(),
                          {"velto", "deploy", "--image", "n", "--wait=false", "true"}));
    EXPECT_EQ(trail.back(), "deploy image=n wait=0 replicas=2 args=1");
  }
  {
    // An empty text is no value for a required text flag.
    root = Tree(&trail);
    CaptureOutput out;
    // The flag counts as set, yet its text is empty and no environment value exists, so HasValue
    // is false and the required check refuses it.
    Error err = root.Run(Context::Background(), {"velto", "deploy", "--image="});
    EXPECT_EQ(err.Text(), "required flag missing: image");
  }
  {
    CaptureOutput out;
    Error err = root.Run(Context::Background(), {"velto", "deploy", "--wait=maybe"});
    // The bad value stops the parser, so this error arrives before the missing image is noticed.
    EXPECT_EQ(err.Text(), "invalid boolean value: maybe");
  }
}

// Exit ends the process at once, with its buffered output written, but without destroying
// objects with static storage: threads that outlive the command's work (a service's caches
// and metric collectors) may still be using them.
TEST(ExitDeathTest, FlushesButDestroysNoStaticObject) {
  // Runs the child by starting the test program again instead of continuing from a fork, which
  // matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only if the child ends with status 3 and its stderr contains the text. That text sits
  // in a fully buffered stream, so it appears only if Exit flushes. The buffer is static because
  // the stream keeps using it after the block.
  EXPECT_EXIT(
      {
        static struct Tripwire {
          // If static objects were destroyed, this would end the child by a signal rather than
          // status 3, and the test would fail.
          ~Tripwire() { std::abort(); }
        } tripwire;
        (void)tripwire;
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);  // held until flushed
        std::fputs("still buffered\n", stderr);
        Exit("", 3).Ignore();
      },
      ::testing::ExitedWithCode(3), "still buffered");
}

}  // namespace
}  // namespace velto::cli
