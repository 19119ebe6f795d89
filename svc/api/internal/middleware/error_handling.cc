/*
 * Turns an error returned by the inner steps into an HTTP answer. The error's code selects the
 * status, title and body shape through AnswerFor and also yields the documentation link, while its
 * public message becomes the detail. Answers of status 500 are logged before the response is
 * written.
 */
#include <string>

#include "pkg/auth/principal/principal.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "svc/api/internal/middleware/middleware.h"
#include "svc/api/internal/middleware/problem.h"

namespace velto::api::middleware {

std::vector<logger::Attr> errorLogAttrs(const zen::Session& s, const Error& err, int status,
                                        std::string_view code) {
  std::string workspaceID;
  // A request can fail before a principal is set, for example when authentication refuses it; the
  // workspace is then logged as empty.
  if (auto p = s.GetPrincipal(); p.ok() && *p) workspaceID = (*p)->WorkspaceID;
  std::string method, path, query, host, userAgent, ip, referer;
  if (s.HasRequest()) {
    const zen::Request& r = s.Request();
    method = r.Method;
    path = r.Path();
    query = r.RawQuery;
    host = r.Host;
    userAgent = std::string(r.Header.Get("User-Agent"));
    ip = s.Location();
    referer = std::string(r.Header.Get("Referer"));
  }
  return logger::Attrs(
      "error", err, "workspaceId", workspaceID, "requestId", s.RequestID(), "code",
      std::string(code), "publicMessage", fault::UserFacingMessage(err),
      logger::Group("http", "method", method, "path", path, "query", query, "host", host,
                    "user_agent", userAgent, "ip", ip, "referer", referer, "status", status));
}

zen::Middleware WithErrorHandling() {
  return [](zen::HandleFunc next) -> zen::HandleFunc {
    return [next = std::move(next)](const Context& ctx, zen::Session& s) -> Error {
      Error err = next(ctx, s);
      if (!err) return Error();

      // Stored on the session because the error itself goes no further; outer steps can read the
      // internal message there.
      s.SetInternalError(fault::InternalMessage(err));
      const codes::URN urn =
          fault::GetCode(err).value_or(codes::App.Internal.UnexpectedError.URN());
      std::string typeURL;
      if (auto code = codes::ParseURN(urn); code.ok()) {
        typeURL = code->DocsURL();
      } else {
        // Only the link falls back here. With the code "bogus-code", `urn` keeps that text, so
        // AnswerFor finds no row and gives 500, and the log shows the code as it was set.
        logger::Error("failed to parse error code", "error", code.error().Text());
        typeURL = codes::App.Internal.UnexpectedError.DocsURL();
      }

      const ErrorAnswer answer = AnswerFor(urn);
      if (answer.Status == 500) {
        std::vector<logger::Attr> a = errorLogAttrs(s, err, answer.Status, urn);
        // The attributes are passed one by one, so errorLogAttrs must return at least six, and a
        // seventh would not be logged unless it is added here.
        logger::Error("api error", a[0], a[1], a[2], a[3], a[4], a[5]);
      }
      const std::string detail = fault::UserFacingMessage(err);
      if (answer.WithErrors) {
        return s.ProblemJSON(answer.Status, BadRequestBody(answer, typeURL, detail, s.RequestID()));
      }
      return s.ProblemJSON(answer.Status, BaseBody(answer, typeURL, detail, s.RequestID()));
    };
  };
}

}  // namespace velto::api::middleware
