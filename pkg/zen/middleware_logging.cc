#include "pkg/logger/event.h"
#include "pkg/zen/http_group.h"
#include "pkg/zen/middleware.h"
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
      if (s.AnswerLost()) event->SetError(ErrAnswerNotDelivered());
      event->Set(logger::Attr{"http", HttpGroup(s)});
      return err;
    };
  };
}

}  // namespace velto::zen
