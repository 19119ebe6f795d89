// What build is running: version, revision and build time, set by the build.
//
//   cmake -DVELTO_VERSION=1.4.0 -DVELTO_REVISION=$(git rev-parse HEAD)
//         -DVELTO_BUILD_TIME=$(date -u +%FT%TZ) ...   (one command line)
//
// Without them the values are "dev", "unknown" and "unknown", except that a program built
// from a git checkout reports the commit it was built from as its revision.
//
//   buildinfo::RegisterBuildInfoMetrics("api");   // after lazy::SetRegistry
//
// The values are constants; everything here is thread-safe.
#pragma once

#include <string_view>

namespace velto::buildinfo {

extern const std::string_view Version;
extern const std::string_view Revision;
extern const std::string_view BuildTime;
// The compiler and standard library that built the program, e.g. "g++ 12.2.0".
extern const std::string_view Toolchain;

// Sets velto_build_info{service, version, revision, toolchain, build_time} to 1.
void RegisterBuildInfoMetrics(std::string_view service);

}  // namespace velto::buildinfo
