// The resource that describes this process in every export.
//
//   auto res = BuildResource({.application = "api", .version = "1.2.0",
//                             .instanceId = "ins_123", .cloudRegion = "eu"}, ProcessEnv());
//
// Five attributes come first, in this order: "service.namespace" = "velto", "service.name",
// "service.version", "service.instance.id", "cloud.region". After them come the attributes
// of OTEL_RESOURCE_ATTRIBUTES ("key=value,...", values URL-decoded) and OTEL_SERVICE_NAME
// (as "service.name", over the former), in their order; on a conflict the five win.
// A malformed OTEL_RESOURCE_ATTRIBUTES is an error. Pure; thread-safe.
#pragma once

#include <string>

#include "pkg/base/result.h"
#include "pkg/otel/data.h"
#include "pkg/otel/otlp_env.h"

namespace velto::otel {

inline constexpr std::string_view kServiceNamespace = "velto";

struct ResourceInfo {
  std::string application;
  std::string version;
  std::string instanceId;
  std::string cloudRegion;
};

Result<Resource> BuildResource(const ResourceInfo& info, const EnvLookup& env);

}  // namespace velto::otel
