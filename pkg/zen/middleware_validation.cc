/*
 * Puts a validator in front of a handler: a request that passes goes on to the next handler, while
 * a rejection gets the session's request ID and goes to the answer callback, whose result is
 * returned.
 */
#include "pkg/zen/middleware.h"
#include "pkg/zen/session.h"

namespace velto::zen {

Middleware WithValidation(const validation::Validator& validator, RejectionWriter answer) {
  // The validator is held by reference, so it must outlive every handler built here.
  return [&validator, answer = std::move(answer)](HandleFunc next) -> HandleFunc {
    return [&validator, answer, next = std::move(next)](const Context& ctx, Session& s) -> Error {
      const auto& r = s.Request();
      validation::Request view{.method = r.Method,
                               .path = r.Path(),
                               .headers = {},
                               .body = s.RequestBody(),
                               .parsedBody = &s.ParsedBody()};
      view.headers.reserve(r.Header.size());
      for (const auto& [name, value] : r.Header.fields()) view.headers.push_back({name, value});

      auto [ok, rejection] = validator.Validate(ctx, view);
      if (ok) return next(ctx, s);
      rejection.Meta.RequestId = s.RequestID();
      return answer(s, rejection);
    };
  };
}

}  // namespace velto::zen
