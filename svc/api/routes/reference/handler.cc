/*
 * Sends a copy of the cached reference page, with ClickHouse logging switched off first.
 */
#include "svc/api/routes/reference/handler.h"

#include "svc/api/routes/reference/page.h"

namespace velto::reference {

Error Handler::Handle(const Context&, zen::Session& s) {
  s.DisableClickHouseLogging();
  return s.HTML(200, std::string(Page()));
}

}  // namespace velto::reference
