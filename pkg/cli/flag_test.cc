/*
 * Pins down where a flag's value comes from, what it refuses and how it shows its default. Each
 * test builds flags through the factory functions, then reads them back or feeds them text with
 * Parse, whose Error tests true on failure, so ASSERT_FALSE around it means success. A wrong
 * default type or a refused environment value ends the process while the flag is being built;
 * CaptureOutput lets a test read the text and status. A ScopedEnv must therefore stand before the
 * flag that reads its variable.
 */
#include "pkg/cli/flag.h"

#include <gtest/gtest.h>

#include "pkg/cli/clitest/clitest.h"
#include "pkg/cli/errors.h"

namespace velto::cli {
namespace {

using clitest::CaptureOutput;
using clitest::ScopedEnv;

TEST(FlagTest, PrecedenceIsCommandLineThenEnvironmentThenDefault) {
  {
    ScopedEnv env("CLI_TEST_PATH", nullptr);
    auto flag = String("config", "u", Default("velto.toml"), EnvVar("CLI_TEST_PATH"));
    EXPECT_EQ(flag->Value(), "velto.toml");
    EXPECT_FALSE(flag->IsSet());
    EXPECT_TRUE(flag->HasValue());
  }
  {
    ScopedEnv env("CLI_TEST_PATH", "");  // empty counts as absent
    auto flag = String("config", "u", Default("velto.toml"), EnvVar("CLI_TEST_PATH"));
    EXPECT_EQ(flag->Value(), "velto.toml");
    EXPECT_FALSE(flag->HasEnvValue());
  }
  {
    ScopedEnv env("CLI_TEST_PATH", "/etc/a.toml");
    auto flag = String("config", "u", Default("velto.toml"), EnvVar("CLI_TEST_PATH"));
    EXPECT_EQ(flag->Value(), "/etc/a.toml");
    EXPECT_TRUE(flag->HasEnvValue());
    EXPECT_FALSE(flag->IsSet());
    // IsSet reports the command line alone: the environment value left it false, and this Parse
    // turns it true while replacing /etc/a.toml.
    ASSERT_FALSE(flag->Parse("b.toml"));
    EXPECT_EQ(flag->Value(), "b.toml");
    EXPECT_TRUE(flag->IsSet());
  }
}

TEST(FlagTest, WrongDefaultTypeEndsTheProcessWithConfigurationError) {
  struct Case {
    std::function<void()> build;
    std::string want;
  };
  // Types must match exactly, with no widening: an int is refused for an int64 flag, a float for
  // one that wants float64. Each case is a lambda so that the flag is built only once the loop has
  // its CaptureOutput in place.
  const Case cases[] = {
      {[] { (void)String("s", "", Default(5)); },
       "Configuration error: default value for string flag 's' must be string, got int"},
      {[] { (void)Bool("b", "", Default("yes")); },
       "Configuration error: default value for bool flag 'b' must be bool, got string"},
      {[] { (void)Int("i", "", Default(int64_t{5})); },
       "Configuration error: default value for int flag 'i' must be int, got int64"},
      {[] { (void)Int64("l", "", Default(5)); },
       "Configuration error: default value for int64 flag 'l' must be int64, got int"},
      {[] { (void)Float("f", "", Default(1.5f)); },
       "Configuration error: default value for float flag 'f' must be float64, got float32"},
      {[] { (void)DurationFlagOf("d", "", Default(5)); },
       "Configuration error: default value for duration flag 'd' must be time.Duration, got int"},
      {[] { (void)StringSlice("l", "", Default("a")); },
       "Configuration error: default value for string slice flag 'l' must be []string, got "
       "string"},
  };
  for (const auto& c : cases) {
    CaptureOutput out;
    c.build();
    EXPECT_EQ(out.Text(), c.want + "\n");
    EXPECT_EQ(out.ExitStatus(), 1);
  }
}

TEST(FlagTest, RefusedEnvironmentValueEndsTheProcess) {
  ScopedEnv env("CLI_TEST_PORT", "abc");
  // Nothing reads the flag's value in this test, so the messages show that the variable is checked
  // during construction.
  CaptureOutput out;
  (void)String("port", "", EnvVar("CLI_TEST_PORT"), Validate([](std::string_view v) -> Error {
                 return v == "abc" ? errors::New("not a port") : Error();
               }));
  EXPECT_EQ(out.Text(),
            "Environment variable error: validation failed for CLI_TEST_PORT=\"abc\": not a "
            "port\n");
  EXPECT_EQ(out.ExitStatus(), 1);

  // Without a validator the integer parser itself refuses abc, and the message then names the flag
  // as well as the variable.
  CaptureOutput out2;
  (void)Int("port", "", EnvVar("CLI_TEST_PORT"));
  EXPECT_EQ(out2.Text(),
            "Environment variable error: invalid value for CLI_TEST_PORT=\"abc\": invalid "
            "integer \"abc\" for flag port\n");
  EXPECT_EQ(out2.ExitStatus(), 1);
}

TEST(FlagTest, ParseAndValidationErrors) {
  auto b = Bool("debug", "");
  Error err = b->Parse("maybe");
  EXPECT_EQ(err.Text(), "invalid boolean value: maybe");
  EXPECT_TRUE(errors::Is(err, ErrInvalidBoolValue));
  // Empty text counts as true. The reset to false makes sure that the true comes from this
  // spelling and not from the one before.
  for (const char* yes : {"", "1", "t", "T", "TRUE", "true", "True"}) {
    ASSERT_FALSE(b->Parse("false"));
    ASSERT_FALSE(b->Parse(yes));
    EXPECT_TRUE(b->Value()) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    ASSERT_FALSE(b->Parse(no));
    EXPECT_FALSE(b->Value()) << no;
  }

  Error cause = errors::New("must end in .toml");
  auto s = String("config", "", Validate([&](std::string_view v) -> Error {
                    return v.ends_with(".toml") ? Error() : cause;
                  }));
  err = s->Parse("a.yaml");
  EXPECT_EQ(err.Text(), "validation failed for flag config: must end in .toml");
  // The error matches both the general sentinel and the very object the validator returned, so
  // callers can test for either.
  EXPECT_TRUE(errors::Is(err, ErrValidationFailed));
  EXPECT_TRUE(errors::Is(err, cause));
  EXPECT_FALSE(s->IsSet());

  auto d = DurationFlagOf("wait", "");
  ASSERT_FALSE(d->Parse("1m30s"));
  EXPECT_EQ(d->Value(), std::chrono::seconds(90));
  EXPECT_TRUE(d->Parse("soon"));

  auto i = Int("n", "");
  // Well-formed digits beyond the range of int get their own text, distinct from that for
  // malformed input.
  EXPECT_EQ(i->Parse("99999999999").Text(), "integer \"99999999999\" out of range for flag n");
  ASSERT_FALSE(i->Parse("-12"));
  EXPECT_EQ(i->Value(), -12);
  ASSERT_FALSE(i->Parse("+12"));
  EXPECT_EQ(i->Value(), 12);
  // One leading sign is accepted, but not two or a sign alone; blanks are not trimmed and
  // hexadecimal is not read. A failed Parse keeps the old value, so 12 survives all of these.
  for (const char* bad : {"+-5", "-+5", "--5", "+", "", " 5", "5 ", "0x10"}) {
    EXPECT_EQ(i->Parse(bad).Text(), "invalid integer \"" + std::string(bad) + "\" for flag n");
  }
  EXPECT_EQ(i->Value(), 12);

  // The first Parse drops the default x and stores a and b; the second appends c instead of
  // starting over.
  auto l = StringSlice("tag", "", Default(std::vector<std::string>{"x"}));
  ASSERT_FALSE(l->Parse("a,b"));
  ASSERT_FALSE(l->Parse("c"));
  EXPECT_EQ(l->Value(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FlagTest, DefaultDisplayByKind) {
  ScopedEnv env("CLI_TEST_ZERO", "0");
  EXPECT_EQ(String("a", "")->DefaultText(), std::nullopt);
  EXPECT_EQ(String("a", "", Default("x"))->DefaultText(), "\"x\"");
  EXPECT_EQ(Bool("a", "")->DefaultText(), "false");
  EXPECT_EQ(Int("a", "")->DefaultText(), std::nullopt);
  // A zero that comes from the environment is shown, while the Int above, with neither default nor
  // variable, has no text.
  EXPECT_EQ(Int("a", "", EnvVar("CLI_TEST_ZERO"))->DefaultText(), "0");
  EXPECT_EQ(Int64("a", "", Default(int64_t{7}))->DefaultText(), "7");
  EXPECT_EQ(Float("a", "", Default(0.25))->DefaultText(), "0.25");
  EXPECT_EQ(Float("a", "", Default(2.0))->DefaultText(), "2.00");
  EXPECT_EQ(DurationFlagOf("a", "", Default(Duration(std::chrono::seconds(90))))->DefaultText(),
            "1m30s");
  EXPECT_EQ(StringSlice("a", "", Default(std::vector<std::string>{"x", "y"}))->DefaultText(),
            "[\"x\", \"y\"]");
}

}  // namespace
}  // namespace velto::cli
