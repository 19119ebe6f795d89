// The server that bench/http.sh drives: two routes answering the same small JSON body,
// one with no middleware and one through three pass-through middlewares.
//
//   http_bench_server <port> [--h2c]
//
// Runs until SIGINT or SIGTERM.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "pkg/runner/runner.h"
#include "pkg/zen/server.h"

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
