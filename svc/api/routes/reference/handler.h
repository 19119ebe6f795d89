// GET /reference: the HTML reference page (page.h), as "text/html".
//
// Stateless; thread-safe.
#pragma once

#include <string>

#include "pkg/zen/server.h"

namespace velto::reference {

class Handler final : public zen::Route {
 public:
  [[nodiscard]] Error Handle(const Context& ctx, zen::Session& s) override;
  std::string Method() const override { return "GET"; }
  std::string Path() const override { return "/reference"; }
};

}  // namespace velto::reference
