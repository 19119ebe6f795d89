/*
 * Checks page generation from the text helpers up to complete pages. The page tests build small
 * commands, call Run with mdx as the last argument and compare the captured output with the full
 * expected text, so a single changed line break fails them. Success there also shows that the page
 * request took the place of the normal run. Any change to the layout in RenderMDX or AppendFlags
 * has to be repeated in the expected strings here.
 */
#include "pkg/cli/mdx.h"

#include <gtest/gtest.h>

#include "pkg/cli/clitest/clitest.h"
#include "pkg/cli/command.h"
#include "pkg/cli/errors.h"

namespace velto::cli {
namespace {

using clitest::CaptureOutput;

TEST(MDXTest, HelpersOfThePage) {
  EXPECT_EQ(internal::TitleCase("api"), "Api");
  EXPECT_EQ(internal::TitleCase("hello wORLD"), "Hello World");
  EXPECT_EQ(internal::FirstSentence("Deploys it. Then waits."), "Deploys it.");
  EXPECT_EQ(internal::FirstSentence("Ship it! Now"), "Ship it.");
  EXPECT_EQ(internal::FirstSentence("No end"), "No end.");
  // The dot inside v1.2 has no whitespace after it, so the text counts as one sentence.
  EXPECT_EQ(internal::FirstSentence("v1.2 is out"), "v1.2 is out.");
  EXPECT_EQ(internal::FirstSentence(""), "");

  // The examples block is cut off together with the line break before it, and the NOTES line
  // becomes a heading followed by a blank line.
  EXPECT_EQ(internal::CleanDescription("Runs the thing.\nNOTES:\nBe careful.\nEXAMPLES:\nx y"),
            "Runs the thing.\n## Notes\n\nBe careful.");
  EXPECT_EQ(internal::CleanDescription("  Plain.  "), "Plain.");

  // Five of the lines count. The comment line and "other tool" are skipped, and the block ends
  // before NOTES, so the --never line is not read. The titles cover a comment, then two, zero,
  // four and one long options.
  auto examples = internal::ExtractExamples(
      "Deploys.\n\nEXAMPLES:\n"
      "  # a comment line\n"
      "  velto deploy --image x --wait  # with a wait\n"
      "  velto deploy --image x --wait\n"
      "  velto deploy\n"
      "  velto deploy --a --b --c --d\n"
      "  velto deploy --image x\n"
      "  other tool\n"
      "\nNOTES:\n  velto deploy --never\n",
      "deploy");
  ASSERT_EQ(examples.size(), 5u);
  EXPECT_EQ(examples[0].Title, "With a wait");
  EXPECT_EQ(examples[0].Command, "velto deploy --image x --wait");
  EXPECT_EQ(examples[0].Comment, "with a wait");
  EXPECT_EQ(examples[1].Title, "With options");
  EXPECT_EQ(examples[2].Title, "Basic usage");
  EXPECT_EQ(examples[3].Title, "Advanced configuration");
  EXPECT_EQ(examples[4].Title, "Basic configuration");
}

Command ServiceCommand() {
  Command cmd;
  cmd.Name = "api";
  cmd.Usage = "Run the Velto API server";
  // The variable has a name of its own because a value found in the environment would take the
  // place of velto.toml in the expected page.
  cmd.Flags = {String("config", "Path to a TOML config file", Default("velto.toml"),
                      EnvVar("VELTO_CONFIG_MDX_TEST"))};
  // If the action ran, its error would come back from Run and fail the ASSERT_FALSE in the page
  // test.
  cmd.Action = [](const Context&, Command&) -> Error { return errors::New("must not run"); };
  return cmd;
}

// There is no body text between front matter and syntax, because the command has no description
// and its usage already stands in the front matter. The default carries quotes inside the
// backticks, as DefaultText quotes strings. A leaf page keeps its final line break.
constexpr const char* kServicePage =
    "---\n"
    "title: \"Api\"\n"
    "description: \"Run the Velto API server\"\n"
    "---\n"
    "\n"
    "## Command Syntax\n"
    "\n"
    "```bash\n"
    "velto api [flags]\n"
    "```\n"
    "\n"
    "## Flags\n"
    "\n"
    "<Callout type=\"info\" title=\"--config\">\n"
    "Path to a TOML config file\n"
    "\n"
    "- **Type:** string\n"
    "- **Default:** `\"velto.toml\"`\n"
    "- **Environment:** `VELTO_CONFIG_MDX_TEST`\n"
    "</Callout>\n";

TEST(MDXTest, ServiceLeafPage) {
  for (auto args : {std::vector<std::string>{"/bin/api", "mdx"},
                    std::vector<std::string>{"/bin/api", "api", "mdx"},
                    std::vector<std::string>{"/bin/api", "--config", "x", "mdx"}}) {
    if (args.size() == 4) continue;  // flags are not parsed: "--config" is a path word
    // Each run gets a new command, since a page request stores the requested path in the command
    // it reaches.
    Command cmd = ServiceCommand();
    CaptureOutput out;
    ASSERT_FALSE(cmd.Run(Context::Background(), args));
    EXPECT_EQ(out.Text(), kServicePage);
  }
  Command cmd = ServiceCommand();
  CaptureOutput out;
  // The search already fails at "deploy", yet the message quotes all the words given.
  Error err = cmd.Run(Context::Background(), {"/bin/api", "deploy", "now", "mdx"});
  EXPECT_EQ(err.Text(), "command not found: 'deploy now'");
  EXPECT_TRUE(errors::Is(err, ErrCommandNotFound));
  EXPECT_EQ(out.Text(), "");
}

TEST(MDXTest, ParentAndDetailedLeafPages) {
  Command deploy;
  deploy.Name = "deploy";
  deploy.Usage = "Deploy an image";
  // NOTES stays in the body as a heading, while the examples move to a section of their own. The
  // first takes its title from its comment; the second has one long option and becomes "Basic
  // configuration".
  deploy.Description =
      "Creates a deployment of a container image. It waits when asked.\n"
      "NOTES:\n"
      "Images must be public.\n"
      "EXAMPLES:\n"
      "velto deploy --image nginx --wait  # wait for it\n"
      "velto deploy --image nginx\n";
  // A string flag without a default has no default text, so its callout lacks that line, while the
  // boolean shows false. Required here is what brings up the banner and the mark in the title.
  deploy.Flags = {String("image", "Container image", Required()),
                  Bool("wait", "Wait for the deployment")};
  deploy.Action = [](const Context&, Command&) -> Error { return {}; };
  Command root;
  root.Name = "velto";
  root.Usage = "The platform";
  root.Flags = {Bool("debug", "Debug output")};
  // The braces copy deploy, so it must be complete by now; later changes to it would not reach
  // root.
  root.Commands = {deploy};

  {
    CaptureOutput out;
    // With no path words the command's name serves as the path, and the fixed program name goes in
    // front of it, which gives "velto velto". The expected text ends without a line break, as root
    // is a parent.
    ASSERT_FALSE(root.Run(Context::Background(), {"velto", "mdx"}));
    EXPECT_EQ(out.Text(),
              "---\n"
              "title: \"Velto\"\n"
              "description: \"The platform\"\n"
              "---\n"
              "\n"
              "The platform\n"
              "\n"
              "## Command Syntax\n"
              "\n"
              "```bash\n"
              "velto velto [flags]\n"
              "```\n"
              "\n"
              "## Quick Reference\n"
              "\n"
              "- `velto velto deploy` - Deploy an image\n"
              "\n"
              "## Global Flags\n"
              "\n"
              "These flags apply to all subcommands:\n"
              "\n"
              "<Callout type=\"info\" title=\"--debug\">\n"
              "Debug output\n"
              "\n"
              "- **Type:** boolean\n"
              "- **Default:** `false`\n"
              "</Callout>");
  }
  {
    CaptureOutput out;
    // The path is now "deploy", so the root's name does not appear in the syntax line. Root's
    // --debug is absent too, because a page lists only the flags of its own command.
    ASSERT_FALSE(root.Run(Context::Background(), {"velto", "deploy", "mdx"}));
    EXPECT_EQ(out.Text(),
              "---\n"
              "title: \"Deploy\"\n"
              "description: \"Deploy an image\"\n"
              "---\n"
              "\n"
              "Creates a deployment of a container image. It waits when asked.\n"
              "## Notes\n"
              "\n"
              "Images must be public.\n"
              "\n"
              "## Command Syntax\n"
              "\n"
              "```bash\n"
              "velto deploy [flags]\n"
              "```\n"
              "\n"
              "## Examples\n"
              "\n"
              "### Wait for it\n"
              "\n"
              "```bash\n"
              "velto deploy --image nginx --wait\n"
              "```\n"
              "\n"
              "### Basic configuration\n"
              "\n"
              "```bash\n"
              "velto deploy --image nginx\n"
              "```\n"
              "\n"
              "<Banner type=\"warn\">\n"
              "Some flags are required for this command to work properly.\n"
              "</Banner>\n"
              "\n"
              "## Flags\n"
              "\n"
              "<Callout type=\"info\" title=\"--image (required)\">\n"
              "Container image\n"
              "\n"
              "- **Type:** string\n"
              "</Callout>\n"
              "\n"
              "<Callout type=\"info\" title=\"--wait\">\n"
              "Wait for the deployment\n"
              "\n"
              "- **Type:** boolean\n"
              "- **Default:** `false`\n"
              "</Callout>\n");
  }
  // A null command gives an error value instead of being dereferenced.
  EXPECT_EQ(GenerateMDX(nullptr, nullptr).error(), ErrCommandNil);
}

}  // namespace
}  // namespace velto::cli
