#include "pkg/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "pkg/prometheus/lazy/lazy.h"

namespace velto::buildinfo {
namespace {

TEST(BuildInfo, DefaultBuildExposesDevAndUnknown) {
  // The test build passes no version settings.
  EXPECT_EQ(Version, "dev");
  EXPECT_EQ(Revision, "unknown");
  EXPECT_EQ(BuildTime, "unknown");
  EXPECT_TRUE(Toolchain.starts_with("g++ ")) << Toolchain;

  lazy::testonly::ResetRegistry();
  auto registry = std::make_shared<lazy::Registry>();
  lazy::SetRegistry(registry);
  RegisterBuildInfoMetrics("api");
  std::string text = registry->Text();
  EXPECT_NE(text.find("# HELP velto_build_info Build metadata for the running service. Always 1; "
                      "identity is in the labels.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("velto_build_info{build_time=\"unknown\",revision=\"unknown\",service=\"api\","
                "toolchain=\"" +
                std::string(Toolchain) + "\",version=\"dev\"} 1\n"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace velto::buildinfo
