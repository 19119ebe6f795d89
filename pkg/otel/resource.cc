/*
 * Builds the attribute list in two passes: identity values from the caller go in first, then
 * environment entries are merged by key. Parsing finishes before merging, so a malformed variable
 * yields an error and no partial resource.
 */
#include "pkg/otel/resource.h"

namespace velto::otel {

Result<Resource> BuildResource(const ResourceInfo& info, const EnvLookup& env) {
  Resource r;
  r.attributes = {
      {"service.namespace", std::string(kServiceNamespace)},
      {"service.name", info.application},
      {"service.version", info.version},
      {"service.instance.id", info.instanceId},
      {"cloud.region", info.cloudRegion},
  };
  // Entries below this index are protected. With "service.name=x,team=a,team=b" in the variable, x
  // is passed over and team ends as b.
  const size_t fixed = r.attributes.size();

  std::vector<std::pair<std::string, std::string>> fromEnv;
  if (auto text = env("OTEL_RESOURCE_ATTRIBUTES")) {
    auto parsed = ParseKeyValueList(*text);
    if (!parsed.ok()) return errors::Wrap(parsed.error(), "malformed OTEL_RESOURCE_ATTRIBUTES");
    fromEnv = std::move(*parsed);
  }
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) {
    fromEnv.emplace_back("service.name", *name);
  }
  for (auto& [key, value] : fromEnv) {
    bool taken = false;
    for (size_t i = 0; i < r.attributes.size(); ++i) {
      if (r.attributes[i].key != key) continue;
      taken = true;
      if (i >= fixed) r.attributes[i].value = value;  // a later entry overrides an earlier one
      break;
    }
    if (!taken) r.attributes.push_back(Attribute{key, value});
  }
  return r;
}

}  // namespace velto::otel
