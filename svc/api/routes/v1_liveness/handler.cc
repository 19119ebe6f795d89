/*
 * Answers the probe with a fixed message and the request id, after turning off ClickHouse logging
 * for the session.
 */
#include "svc/api/routes/v1_liveness/handler.h"

#include "svc/api/openapi/types.h"

namespace velto::v1_liveness {

Error Handler::Handle(const Context&, zen::Session& s) {
  s.DisableClickHouseLogging();
  openapi::V1LivenessResponseBody res;
  res.Data.Message = kMessage;
  res.Meta.RequestId = s.RequestID();
  return s.JSON(200, res);
}

}  // namespace velto::v1_liveness
