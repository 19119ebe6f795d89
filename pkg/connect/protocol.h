// The pure parts of the Connect unary protocol (protobuf codec), kept apart from I/O so
// they can be table-tested: procedure paths, the timeout header, and the reading of an
// answer's status, headers and body into success or an RPC error.
//
//   EncodeTimeout(std::chrono::milliseconds(1500));             // "1500"
//   Error err = DecodeErrorAnswer(503, header, body);            // an RPCError
//   Error bad = CheckSuccessAnswer(header);                       // nil when it is proto
//
// Thread-safe (no state).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/connect/header.h"

namespace velto::connect {

inline constexpr std::string_view kContentTypeProto = "application/proto";
inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kProtocolVersionHeader = "Connect-Protocol-Version";
inline constexpr std::string_view kProtocolVersion = "1";
inline constexpr std::string_view kTimeoutHeader = "Connect-Timeout-Ms";
// The timeout header holds at most ten digits.
inline constexpr int64_t kMaxTimeoutMs = 9'999'999'999;

// Every trailing "/" removed: "http://h/api//" -> "http://h/api".
std::string TrimTrailingSlashes(std::string_view url);

// The procedure of a URL: its last two path segments behind a slash
// ("http://h/api/ctrl.v1.DeployService/Promote" -> "/ctrl.v1.DeployService/Promote");
// empty when the URL has no such path.
std::string ProcedureFromURL(std::string_view url);

// The value of Connect-Timeout-Ms for the time left: whole milliseconds, at least 1 (a
// positive remainder below a millisecond must not read as "no time"), at most kMaxTimeoutMs.
std::string EncodeTimeout(std::chrono::nanoseconds remaining);

// The media type of a Content-Type value: lower case, parameters and spaces removed.
std::string MediaType(std::string_view contentType);

// For an answer with status 200: nil when it carries a protobuf body we can read;
// otherwise an internal error for another application/* codec or an unasked-for
// compression, and an unknown error for something that is not a Connect answer at all.
Error CheckSuccessAnswer(const Header& header);

// For an answer with any other status: the RPC error it stands for. A JSON error body with
// a known `code` decides the code (and gives the message); otherwise the HTTP status does
// (CodeFromHTTPStatus) with the message "HTTP status <n>".
Error DecodeErrorAnswer(int status, const Header& header, std::string_view body);

}  // namespace velto::connect
