// The interceptor that puts the control-plane credentials on every outgoing call.
//
//   auto auth = interceptor::NewHeaderInjector({{"Authorization", "Bearer " + token}});
//   if (!auth.ok()) return auth.error();     // a name or value that could inject headers
//   auto client = ctrlv1connect::NewDeployServiceClient(
//       http, url, {connect::WithInterceptors({*auth})});
//
// Each header is put under the canonical form of its name ("authorization" goes out as
// "Authorization") as that name's only value, replacing whatever the request held under
// it, never adding a second one. Unary calls get the headers on every call; a client stream
// gets them once, before its first message; streams served by us are left alone.
//
// The interceptor keeps its own copy of the table. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/base/result.h"
#include "pkg/connect/connect.h"

namespace velto::interceptor {

// Builds the interceptor. Refuses (with an error that never quotes a value, which may be a
// secret) a name that is not an HTTP token, a value with control characters such as CR or
// LF, and two names that differ only in case.
[[nodiscard]] Result<std::shared_ptr<const connect::Interceptor>> NewHeaderInjector(
    const std::map<std::string, std::string>& headers);

}  // namespace velto::interceptor
