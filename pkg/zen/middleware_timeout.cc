#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/session.h"

namespace velto::zen {
namespace {

// A WebSocket (or other) upgrade outlives any request deadline.
bool isProtocolUpgrade(const httpserver::Request& r) {
  if (r.Header.Get("Upgrade").empty()) return false;
  std::string_view connection = r.Header.Get("Connection");
  while (true) {
    size_t comma = connection.find(',');
    if (EqualFold(Trim(connection.substr(0, comma), kBlanks), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    connection.remove_prefix(comma + 1);
  }
}

// `d` from now, but early enough that an answer still reaches the client: a handler that
// outlived its connection's write deadline would answer nobody.
SteadyTime HandlerDeadline(const httpserver::Request& r, std::chrono::nanoseconds d) {
  const SteadyTime now = std::chrono::steady_clock::now();
  SteadyTime at = d < SteadyTime::max() - now ? now + d : SteadyTime::max();
  const SteadyTime writeBy = r.WriteDeadline();
  if (writeBy != SteadyTime::max()) at = std::min(at, writeBy - kWriteDeadlineMargin);
  return at;
}

}  // namespace

Middleware WithTimeout(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) d = DefaultRequestTimeout;
  return [d](HandleFunc next) -> HandleFunc {
    return [d, next = std::move(next)](const Context& ctx, Session& s) -> Error {
      if (isProtocolUpgrade(s.Request())) return next(ctx, s);

      auto [timeoutCtx, cancel] = velto::WithDeadline(ctx, HandlerDeadline(s.Request(), d));
      Error err = next(timeoutCtx, s);
      cancel();
      if (!err) return Error();

      // The request's own context ends by cancellation when the client has gone away; that
      // wins over a deadline that passed as well.
      if (ctx.Done() && errors::Is(ctx.Err(), Canceled())) {
        return fault::Wrap(err, fault::Code(codes::User.BadRequest.ClientClosedRequest.URN()),
                           fault::Internal("The client closed the connection before the request "
                                           "completed"),
                           fault::Public("Client closed request"));
      }
      if (errors::Is(err, DeadlineExceeded())) {
        return fault::Wrap(err, fault::Code(codes::User.BadRequest.RequestTimeout.URN()),
                           fault::Internal("The request exceeded the maximum processing time"),
                           fault::Public("Request timeout"));
      }
      return err;
    };
  };
}

}  // namespace velto::zen
