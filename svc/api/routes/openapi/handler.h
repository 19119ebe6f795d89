// GET /openapi.yaml: the embedded OpenAPI document, byte for byte, as "application/yaml".
//
// Stateless; thread-safe.
#pragma once

#include <string>

#include "pkg/zen/server.h"

namespace velto::openapi_route {

class Handler final : public zen::Route {
 public:
  [[nodiscard]] Error Handle(const Context& ctx, zen::Session& s) override;
  std::string Method() const override { return "GET"; }
  std::string Path() const override { return "/openapi.yaml"; }
};

}  // namespace velto::openapi_route
