/*
 * Answers with a copy of the embedded OpenAPI document, with ClickHouse logging switched off
 * before sending.
 */
#include "svc/api/routes/openapi/handler.h"

#include "svc/api/openapi/document.h"

namespace velto::openapi_route {

Error Handler::Handle(const Context&, zen::Session& s) {
  s.DisableClickHouseLogging();
  s.AddHeader("Content-Type", "application/yaml");
  return s.Send(200, std::string(openapi::Document()));
}

}  // namespace velto::openapi_route
