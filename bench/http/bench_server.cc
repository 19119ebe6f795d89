// The server that bench/http.sh drives: routes answering the same small JSON body, one with
// no middleware and one through three pass-through middlewares, and GET /v1/liveness through
// the API's full default chain (panic recovery, observability, logging with the default
// sampler, error handling, the 60 s time-out, OpenAPI validation), answering as the API's
// liveness route does.
//
//   http_bench_server <port> [--h2c]
//
// Runs until SIGINT or SIGTERM.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "pkg/runner/runner.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/server.h"
#include "pkg/zen/validation/validator.h"
#include "svc/api/internal/middleware/answers.h"
#include "svc/api/internal/middleware/middleware.h"
#include "svc/api/openapi/document.h"
#include "svc/api/openapi/types.h"

using namespace velto;

namespace {

struct Message {
  std::string text;
};
void ToJson(json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Key("message");
  w.String(m.text);
  w.EndObject();
}

zen::Middleware PassThrough() {
  return [](zen::HandleFunc next) -> zen::HandleFunc {
    return [next](const Context& ctx, zen::Session& s) { return next(ctx, s); };
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: http_bench_server <port> [--h2c]\n";
    return 2;
  }
  zen::Config cfg;
  cfg.MaxRequestBodySize = 10 << 20;
  cfg.EnableH2C = argc > 2 && std::strcmp(argv[2], "--h2c") == 0;
  auto srv = std::move(*zen::Server::New(cfg));
  auto answer = [](const Context&, zen::Session& s) { return s.JSON(200, Message{"ok"}); };
  srv->RegisterRoute({}, zen::NewRoute("GET", "/empty", answer));
  srv->RegisterRoute({PassThrough(), PassThrough(), PassThrough()},
                     zen::NewRoute("GET", "/chain", answer));
  auto validator = validation::New(openapi::Document());
  if (!validator.ok()) {
    std::cerr << validator.error().Text() << "\n";
    return 1;
  }
  srv->RegisterRoute(
      {zen::WithPanicRecovery(api::middleware::WriteProblem), zen::WithObservability(),
       zen::WithLogging(zen::SkipPaths("/_velto/internal/", "/health/")),
       api::middleware::WithErrorHandling(), zen::WithTimeout(std::chrono::seconds(60)),
       zen::WithValidation(**validator, api::middleware::WriteRejection)},
      zen::NewRoute("GET", "/v1/liveness", [](const Context&, zen::Session& s) {
        openapi::V1LivenessResponseBody res;
        res.Meta.RequestId = s.RequestID();
        res.Data.Message = "OK";
        return s.JSON(200, res);
      }));
  auto ln = zen::Listener::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!ln.ok()) {
    std::cerr << ln.error().Text() << "\n";
    return 1;
  }
  auto r = runner::New();
  r->RegisterHealth(srv->Mux());
  r->Spawn([&](const Context& ctx) { return srv->Serve(ctx, std::move(*ln)); });
  Error err = r->Wait(Context());
  return err ? 1 : 0;
}
