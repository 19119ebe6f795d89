/*
 * Builds a zen server around a shared registry and renders that registry afresh inside the route's
 * handler on each scrape.
 */
#include "pkg/prometheus/server.h"

namespace velto::metricsserver {

Result<std::unique_ptr<zen::Server>> NewWithRegistry(std::shared_ptr<lazy::Registry> registry) {
  // The handler dereferences the registry unchecked, so a null one has to be refused here.
  if (!registry) return errors::New("prometheus: nil registry");
  auto srv = zen::Server::New(zen::Config{.MaxRequestBodySize = kMaxRequestBodySize});
  if (!srv.ok()) return srv.error();
  (*srv)->RegisterRoute(
      {}, zen::NewRoute("GET", "/metrics", [registry](const Context&, zen::Session& s) -> Error {
        std::string page = registry->Text();
        auto& w = s.ResponseWriter();
        w.Header().Set("Content-Type", kContentType);
        w.WriteHeader(200);
        return w.Write(page);
      }));
  return std::move(*srv);
}

}  // namespace velto::metricsserver
