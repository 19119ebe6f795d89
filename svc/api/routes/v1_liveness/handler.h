// GET /v1/liveness: answers that the server runs; needs no credentials.
//
//   {"data":{"message":"we're cooking"},"meta":{"requestId":"req_..."}}
//
// Stateless; thread-safe.
#pragma once

#include <string>

#include "pkg/zen/server.h"

namespace velto::v1_liveness {

inline constexpr const char* kMessage = "we're cooking";

class Handler final : public zen::Route {
 public:
  [[nodiscard]] Error Handle(const Context& ctx, zen::Session& s) override;
  std::string Method() const override { return "GET"; }
  std::string Path() const override { return "/v1/liveness"; }
};

}  // namespace velto::v1_liveness
