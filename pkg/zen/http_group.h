// The `http` group of a request's wide event: method, path, request_id, host, user_agent,
// ip_address, status_code, request_body and response_body (both redacted), in this order.
//
// The members view the session rather than copy it: the group must be set when the steps
// inside have returned and written before the session ends, as WithLogging does.
#pragma once

#include "pkg/logger/attr.h"
#include "pkg/zen/session.h"

namespace velto::zen {

logger::Value HttpGroup(const Session& s);

}  // namespace velto::zen
