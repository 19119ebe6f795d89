// Server: the HTTP framework's server, routes and middleware chains.
//
//   auto srv = zen::Server::New(zen::Config{.MaxRequestBodySize = 10 << 20});
//   (*srv)->RegisterRoute({zen::WithPanicRecovery(writeProblem), zen::WithLogging()},
//       zen::NewRoute("POST", "/v1/liveness", [](const Context& ctx, zen::Session& s) {
//         return s.JSON(200, body);
//       }));
//   runner.Spawn([&](const Context& ctx) { return (*srv)->Serve(ctx, std::move(listener)); });
//
// Each matched request takes a Session from a pool, initialises it (request id, recorder,
// body), runs the route's middleware list around the route (the first middleware is the
// outermost) and returns the session to the pool. Requests that match no route are answered
// by the multiplexer itself (404 "404 page not found", or 405 with "Allow") and pass no
// middleware. An error that leaves the outermost middleware drops the connection (HTTP/1.1)
// or resets the stream (HTTP/2) without an answer.
//
// Threading: routes run on the worker threads of the HTTP server (pkg/httpserver), which may
// block; several requests run the same route at once. A route registered with
// `RouteOptions{.NeverBlocks = true}` (its handler and every middleware of its list never
// wait) runs on the connection's event loop instead, which spares two thread hand-offs. Register
// routes before Serve; after that the route table is only read. Serve, Shutdown and the session
// pool are thread-safe; Shutdown may run from two threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/httpserver/mux.h"
#include "pkg/httpserver/server.h"
#include "pkg/tls/tls.h"
#include "pkg/zen/context_key.h"
#include "pkg/zen/session.h"

namespace velto::zen {

using Listener = httpserver::Listener;
using ServeMux = httpserver::ServeMux;

inline constexpr std::chrono::seconds kDefaultReadTimeout{10};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{20};
// How long the watcher's graceful shutdown may take once Serve's context ended.
inline constexpr std::chrono::seconds kWatcherShutdownTimeout{30};

struct Flags {
  bool TestMode = false;
};

struct Config {
  // Present: serve TLS (TLS 1.3 and newer; HTTP/2 by ALPN). Absent: plain HTTP.
  std::optional<tls::ServerConfig> TLS;
  std::optional<zen::Flags> Flags;
  // Also accept HTTP/2 over cleartext (prior knowledge).
  bool EnableH2C = false;
  // Upper bound of every request body in bytes; 0 or negative: none.
  int64_t MaxRequestBodySize = 0;
  // Zero: kDefaultReadTimeout (the whole request) and kDefaultWriteTimeout (from the end of
  // the request headers to the end of the answer).
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  // Threads of the HTTP server; zero: sized from the machine (see httpserver::Config).
  int IOThreads = 0;
  int MinWorkers = 0;
  int MaxWorkers = 0;
};

// A step of a request: the route handler, or a middleware wrapped around the next step.
using HandleFunc = std::function<Error(const Context&, Session&)>;
// Wraps the next step; the first middleware of a list runs outermost.
using Middleware = std::function<HandleFunc(HandleFunc next)>;

// What every API route implements.
class Route {
 public:
  virtual ~Route() = default;
  [[nodiscard]] virtual Error Handle(const Context& ctx, Session& s) = 0;
  virtual std::string Method() const = 0;
  virtual std::string Path() const = 0;
};

// How the server runs a route.
struct RouteOptions {
  // The handler and its middlewares never wait (no database, network or sleep): run the
  // route on the connection's event loop rather than on a worker thread.
  bool NeverBlocks = false;
};

// A Route from a method, a path and a function.
std::shared_ptr<Route> NewRoute(std::string method, std::string path, HandleFunc handleFn);

// The instance identity the service hands to its route registration.
struct InstanceInfo {
  std::string ID;
  std::string Region;
};

// The session of the request a context belongs to (every context a middleware or route
// receives carries it), or null.
Session* SessionFromContext(const Context& ctx);
Context WithSession(const Context& ctx, Session* s);

class Server {
 public:
  // Never fails; the result keeps the framework's shape.
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(Config config);
  ~Server();

  // Serves on `listener` until the server stops. When `ctx` ends, a watcher starts the
  // graceful shutdown with its own 30 s deadline; Serve returns once that is over. Returns
  // none after a shutdown; a listener failure wrapped as "listening failed". A second Serve
  // while one runs logs "already listening" and returns none at once.
  [[nodiscard]] Error Serve(const Context& ctx, Listener listener);

  // Stops accepting, closes idle connections and waits for active requests until `ctx`
  // ends. Safe from several threads at once, and idempotent.
  [[nodiscard]] Error Shutdown(const Context& ctx);

  // Registers `route` under "METHOD path" (the path alone when the method is empty).
  // The middleware list is applied once, here; every request then runs the same chain.
  void RegisterRoute(std::vector<Middleware> middlewares, std::shared_ptr<Route> route,
                     RouteOptions options = {});

  // The multiplexer, for plain handlers that bypass the framework (the health routes).
  ServeMux& Mux() { return mux_; }
  const zen::Flags& flags() const { return flags_; }
  const Config& config() const { return config_; }

 private:
  explicit Server(Config config);
  void HandleRequest(const HandleFunc& chain, ResponseWriter& w, Request& r);
  Session* GetSession();
  void ReturnSession(Session* s);

  std::mutex mu_;
  bool isListening_ = false;  // guarded by mu_
  ServeMux mux_;
  std::unique_ptr<httpserver::Server> srv_;
  zen::Flags flags_;
  Config config_;

  std::mutex poolMu_;
  std::vector<std::unique_ptr<Session>> sessions_;  // guarded by poolMu_
};

}  // namespace velto::zen
