/*
 * Checks the build constants of a default build, then that registering them yields the expected
 * help text and sample. The accepted revision depends on macros set for the test, because the same
 * source may be built inside or outside a git checkout.
 */
#include "pkg/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::buildinfo {
namespace {

// The revision a default build reports: the checkout's commit, else "unknown".
std::string ExpectedRevisionPattern() {
  // An explicit revision is checked before git, in the same order of precedence as the constant
  // itself.
  if (std::string_view(VELTO_TEST_EXPLICIT_REVISION).size() > 0) {
    return VELTO_TEST_EXPLICIT_REVISION;
  }
  // Git object names have 40 hex digits with SHA-1 and 64 with SHA-256.
  return VELTO_TEST_FROM_GIT ? "[0-9a-f]{40}|[0-9a-f]{64}" : "unknown";
}

TEST(BuildInfo, DefaultBuildExposesDevUnknownAndTheCommit) {
  // The test build passes no version or build-time settings.
  EXPECT_EQ(Version, "dev");
  // regex_match must cover the whole string, so a shortened commit or trailing text fails.
  EXPECT_TRUE(std::regex_match(std::string(Revision), std::regex(ExpectedRevisionPattern())))
      << Revision;
  EXPECT_EQ(BuildTime, "unknown");
#if defined(__clang__)
  EXPECT_TRUE(Toolchain.starts_with("clang++ ")) << Toolchain;
#else
  EXPECT_TRUE(Toolchain.starts_with("g++ ")) << Toolchain;
#endif

  lazy::testonly::ResetRegistry();
  auto registry = std::make_shared<lazy::Registry>();
  // The registry is installed before the gauge is first set here, so that the sample appears in
  // the text read from this same object.
  lazy::SetRegistry(registry);
  RegisterBuildInfoMetrics("api");
  std::string text = registry->Text();
  EXPECT_NE(text.find("# HELP velto_build_info Build metadata for the running service. Always 1; "
                      "identity is in the labels.\n"),
            std::string::npos)
      << text;
  // Labels are expected in alphabetical order, although service is declared first. The closing
  // newline pins the value to exactly 1.
  EXPECT_NE(
      text.find("velto_build_info{build_time=\"unknown\",revision=\"" + std::string(Revision) +
                "\",service=\"api\","
                "toolchain=\"" +
                std::string(Toolchain) + "\",version=\"dev\"} 1\n"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace velto::buildinfo
