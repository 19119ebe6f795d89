/*
 * Settles the build's identity at compile time and publishes it as labels of a gauge. Macros from
 * the build or the generated header feed the constants through a fallback helper, and the
 * registration function passes those constants on as label values.
 */
#include "pkg/buildinfo/buildinfo.h"

#include "pkg/buildinfo/git_revision.h"  // generated: the commit of a git checkout, or ""
#include "pkg/prometheus/lazy/lazy.h"

#ifndef VELTO_BUILD_VERSION
#define VELTO_BUILD_VERSION ""
#endif
#ifndef VELTO_BUILD_REVISION
#define VELTO_BUILD_REVISION ""
#endif
#ifndef VELTO_GIT_REVISION
#define VELTO_GIT_REVISION ""
#endif
#ifndef VELTO_BUILD_TIME
#define VELTO_BUILD_TIME ""
#endif

namespace velto::buildinfo {
namespace {

// Must stay constexpr: the constinit constants below need their initializers evaluated at compile
// time.
constexpr std::string_view Or(std::string_view v, std::string_view fallback) {
  return v.empty() ? fallback : v;
}

lazy::GaugeVec buildInfo(
    lazy::Opts{
        .Namespace = "velto",
        .Name = "build_info",
        .Help = "Build metadata for the running service. Always 1; identity is in the labels."},
    {"service", "version", "revision", "toolchain", "build_time"});

}  // namespace

constinit const std::string_view Version = Or(VELTO_BUILD_VERSION, "dev");
// The inner call runs first, so an explicit revision wins over the git commit, and "unknown"
// remains only when both are empty.
constinit const std::string_view Revision =
    Or(VELTO_BUILD_REVISION, Or(VELTO_GIT_REVISION, "unknown"));
constinit const std::string_view BuildTime = Or(VELTO_BUILD_TIME, "unknown");
#if defined(__clang__)
// Clang is tested first because it also defines __GNUC__.
constinit const std::string_view Toolchain = "clang++ " __clang_version__;
#elif defined(__GNUC__)
constinit const std::string_view Toolchain = "g++ " __VERSION__;
#else
constinit const std::string_view Toolchain = "unknown";
#endif

void RegisterBuildInfoMetrics(std::string_view service) {
  // Values follow the declared label order. Repeating the call for one service sets the same
  // series to 1 again.
  buildInfo.WithLabelValues(service, Version, Revision, Toolchain, BuildTime).Set(1);
}

}  // namespace velto::buildinfo
