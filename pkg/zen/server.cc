#include "pkg/zen/server.h"

#include <thread>

#include "pkg/fault/fault.h"
#include "pkg/json/document.h"
#include "pkg/logger/logger.h"

namespace velto::zen {
namespace {

const velto::ContextKey<Session*> sessionKey;

class route final : public Route {
 public:
  route(std::string method, std::string path, HandleFunc fn)
      : method_(std::move(method)), path_(std::move(path)), handleFn_(std::move(fn)) {}
  Error Handle(const Context& ctx, Session& s) override { return handleFn_(ctx, s); }
  std::string Method() const override { return method_; }
  std::string Path() const override { return path_; }

 private:
  std::string method_;
  std::string path_;
  HandleFunc handleFn_;
};

}  // namespace

std::shared_ptr<Route> NewRoute(std::string method, std::string path, HandleFunc handleFn) {
  return std::make_shared<route>(std::move(method), std::move(path), std::move(handleFn));
}

Session* SessionFromContext(const Context& ctx) {
  Session* const* s = ctx.Value(sessionKey);
  return s == nullptr ? nullptr : *s;
}

Context WithSession(const Context& ctx, Session* s) { return WithValue(ctx, sessionKey, s); }

Result<std::unique_ptr<Server>> Server::New(Config config) {
  return std::unique_ptr<Server>(new Server(std::move(config)));
}

Server::Server(Config config) : config_(std::move(config)) {
  if (config_.Flags) flags_ = *config_.Flags;
  httpserver::Config hc;
  hc.ReadTimeout = config_.ReadTimeout.count() > 0 ? config_.ReadTimeout
                                                   : std::chrono::nanoseconds(kDefaultReadTimeout);
  hc.WriteTimeout = config_.WriteTimeout.count() > 0
                        ? config_.WriteTimeout
                        : std::chrono::nanoseconds(kDefaultWriteTimeout);
  hc.MaxBodyBytes = config_.MaxRequestBodySize;
  // A body lives on with the document the validator parses from it (the session keeps it).
  hc.BodyCostPerByte = 1 + static_cast<int64_t>(json::kNodeBytesPerTextByte);
  hc.EnableH2C = config_.EnableH2C;
  hc.IOThreads = config_.IOThreads;
  hc.MinWorkers = config_.MinWorkers;
  hc.MaxWorkers = config_.MaxWorkers;
  if (config_.TLS) {
    // The HTTP server shares the context; the holder keeps it alive as long as it is used.
    auto holder = std::make_shared<tls::ServerConfig>(*config_.TLS);
    hc.TLS = std::shared_ptr<ssl_ctx_st>(holder, holder->native_handle());
  }
  hc.ErrorLog = [](std::string_view msg) { logger::Error(msg); };
  srv_ = std::make_unique<httpserver::Server>(std::move(hc), mux_);
}

Server::~Server() { srv_.reset(); }

Error Server::Serve(const Context& ctx, Listener listener) {
  {
    std::lock_guard lock(mu_);
    if (isListening_) {
      logger::Warn("already listening");
      return Error();
    }
    isListening_ = true;
  }
  auto [scope, cancelScope] = WithCancel(Context::Background());
  std::thread watcher([this, ctx, scope = scope] {
    // Whichever ends first: serving (the scope) or the caller's context.
    auto [either, wake] = WithCancel(scope);
    AfterFuncHandle onCtx = ctx.AfterFunc([wake = wake] { wake(); });
    either.Wait();
    onCtx.Stop();
    if (!ctx.Done() || scope.Done()) return;
    logger::Info("shutting down server due to context cancellation");
    auto [sctx, cancel] = WithTimeout(Context::Background(), kWatcherShutdownTimeout);
    if (Error err = Shutdown(sctx)) {
      logger::Error("error during server shutdown", "error", err.Text());
    }
    cancel();
  });

  std::string addr = listener.Addr();
  logger::Info("listening", "srv", config_.TLS ? "https" : "http", "addr", addr);
  Error err = srv_->Serve(std::move(listener));
  // Serving ends as soon as a shutdown begins. A watcher that is draining the server is
  // waited for; one that is still waiting sees the scope end and leaves.
  cancelScope();
  watcher.join();
  if (errors::Is(err, httpserver::ErrServerClosed())) return Error();
  if (err) return fault::Wrap(err, fault::Internal("listening failed"));
  return Error();
}

Error Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    isListening_ = false;
  }
  if (Error err = srv_->Shutdown(ctx)) return fault::Wrap(err);
  return Error();
}

void Server::RegisterRoute(std::vector<Middleware> middlewares, std::shared_ptr<Route> r,
                           RouteOptions options) {
  std::string method = r->Method();
  std::string path = r->Path();
  logger::Info("registering", "method", method, "path", path);
  std::string pattern = method.empty() ? path : method + " " + path;
  // A session that could not be initialised answers its error instead of the route.
  HandleFunc chain = [r = std::move(r)](const Context& ctx, Session& s) -> Error {
    if (const Error& err = s.InitError()) return err;
    return r->Handle(ctx, s);
  };
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    chain = (*it)(std::move(chain));
  }
  mux_.Handle(
      pattern,
      [this, chain = std::move(chain)](ResponseWriter& w, Request& req) {
        HandleRequest(chain, w, req);
      },
      options.NeverBlocks ? httpserver::Blocking::kNever : httpserver::Blocking::kMay);
}

namespace {
// The session a thread used last, kept for its next request, so that most requests take no
// lock (an event loop or worker thread serves one request at a time). A reset session holds
// nothing of its server, so a thread may hand it to a request of another server.
thread_local std::unique_ptr<Session> tlSession;
}  // namespace

Session* Server::GetSession() {
  if (tlSession) return tlSession.release();
  {
    std::lock_guard lock(poolMu_);
    if (!sessions_.empty()) {
      Session* s = sessions_.back().release();
      sessions_.pop_back();
      return s;
    }
  }
  return new Session();
}

void Server::ReturnSession(Session* s) {
  s->Reset();
  if (!tlSession) {
    tlSession.reset(s);
    return;
  }
  std::lock_guard lock(poolMu_);
  sessions_.emplace_back(s);
}

void Server::HandleRequest(const HandleFunc& chain, ResponseWriter& w, Request& req) {
  Session* s = GetSession();
  // However the request ends, a thrown panic included, the session goes back to the pool.
  struct Return {
    Server* srv;
    Session* s;
    ~Return() { srv->ReturnSession(s); }
  } giveBack{this, s};

  if (Error err = s->Init(w, req, config_.MaxRequestBodySize)) {
    logger::Error("failed to init session", "error", err);
  }
  Context ctx = WithSession(req.Context(), s);
  if (Error err = chain(ctx, *s)) {
    // Nobody answered: the HTTP server drops the connection (or resets the stream).
    Panic(err.Text());
  }
}

}  // namespace velto::zen
