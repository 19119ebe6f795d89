// The `http` group of a request's wide event: method, path, request_id, host, user_agent,
// ip_address, status_code, request_body and response_body, in this order. Each body is
// redacted (redact.h) and then cut to kMaxLoggedBodyBytes as the line writes it
// (logger::CutTextValue: its first characters and "…[N bytes cut]"), so the size of a line is
// never the caller's to choose. status_code is 0 when the answer was not delivered
// (Session::AnswerLost).
//
// The members view the session rather than copy it: the group must be set when the steps
// inside have returned and written before the session ends, as WithLogging does.
#pragma once

#include "pkg/logger/attr.h"
#include "pkg/zen/session.h"

namespace velto::zen {

// The most bytes a logged body takes in a text line, quotes and escapes included.
inline constexpr size_t kMaxLoggedBodyBytes = 64 * 1024;

logger::Value HttpGroup(const Session& s);

}  // namespace velto::zen
