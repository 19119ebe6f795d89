// RPC status codes of the Connect protocol, their wire names and the fallback from an
// HTTP status when a server (or something in front of it) answers without a Connect error.
//
//   Code c = CodeFromHTTPStatus(404);   // Code::kUnimplemented, not kNotFound
//   CodeName(c);                        // "unimplemented"
//   ParseCode("not_found");             // Code::kNotFound
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::connect {

// The sixteen error codes, with their numbers as in the protocol.
enum class Code : int {
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The wire name: "canceled", "not_found", ... ("code_<n>" for a number outside the set).
std::string CodeName(Code code);

// The code of a wire name; nullopt for anything else (including "ok" and upper case).
std::optional<Code> ParseCode(std::string_view name);

// The code a client assumes for an HTTP error status that carries no Connect error body:
// 400 internal, 401 unauthenticated, 403 permission_denied, 404 unimplemented,
// 429/502/503/504 unavailable, anything else unknown.
Code CodeFromHTTPStatus(int status);

}  // namespace velto::connect
