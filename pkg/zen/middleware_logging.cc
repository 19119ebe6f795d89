#include "pkg/logger/event.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/redact.h"
#include "pkg/zen/session.h"

namespace velto::zen {

Middleware WithLogging(std::vector<LoggingOption> options) {
  loggingConfig config;
  for (const auto& option : options) option(config);
  return [config](HandleFunc next) -> HandleFunc {
    return [config, next = std::move(next)](const Context& ctx, Session& s) -> Error {
      const auto& r = s.Request();
      for (const auto& prefix : config.skipPrefixes) {
        if (r.Path().rfind(prefix, 0) == 0) return next(ctx, s);
      }

      auto [eventCtx, event] = logger::StartWideEvent(ctx, r.Method + " " + r.Path());
      // Ends the event however the steps inside end, a panic included; the `http` group is
      // then missing, because it is only added after they returned.
      struct EndEvent {
        logger::Event& event;
        ~EndEvent() { event.End(); }
      } endEvent{*event};

      Error err = next(eventCtx, s);
      event->SetError(err);
      event->Set(logger::Group("http", "method", r.Method, "path", r.Path(), "request_id",
                               s.RequestID(), "host", r.Host, "user_agent", s.UserAgent(),
                               "ip_address", s.Location(), "status_code",
                               static_cast<int64_t>(s.StatusCode()), "request_body",
                               Redact(s.RequestBody()), "response_body", Redact(s.ResponseBody())));
      return err;
    };
  };
}

}  // namespace velto::zen
