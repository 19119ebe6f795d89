/*
 * Prepares the configuration and the process-wide logging and metrics, then builds the service and
 * waits for its end. Run does the first part and moves the configuration into a heap-allocated
 * Service; RunSupervised fills that object in dependency order and ends in the runner's Wait.
 * Components point at each other with raw pointers into Service, which works because it is never
 * freed. Clean-ups are registered as the resources come up, so the order of the Defer calls
 * decides the order of shutdown.
 */
#include "svc/api/run.h"

#include <exception>
#include <memory>
#include <string>

#include "gen/proto/ctrl/v1/ctrlv1connect/deployment.connect.h"
#include "gen/rpc/ctrl/connect_client.h"
#include "internal/services/caches/caches.h"
#include "internal/services/keys/keys.h"
#include "pkg/auth/api_key/rootkey.h"
#include "pkg/auth/auth.h"
#include "pkg/base/heap.h"
#include "pkg/base/panic.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/noop.h"
#include "pkg/connect/http_client.h"
#include "pkg/db/db.h"
#include "pkg/logger/logger.h"
#include "pkg/otel/otel.h"
#include "pkg/prometheus/lazy/registry.h"
#include "pkg/prometheus/metrics/metrics.h"
#include "pkg/prometheus/server.h"
#include "pkg/rbac/rbac.h"
#include "pkg/rpc/interceptor/interceptor.h"
#include "pkg/runner/runner.h"
#include "pkg/uid/uid.h"
#include "pkg/zen/server.h"
#include "pkg/zen/validation/validator.h"
#include "svc/api/openapi/document.h"
#include "svc/api/request_timing.h"
#include "svc/api/routes/register.h"

namespace velto::api {
namespace {

constexpr const char* kServiceName = "api";

// Rethrowing is the way to reach the value behind an exception_ptr. The pointer must not be null,
// which holds because Run calls this inside its catch block. A thrown value of another type, such
// as an int, gives "unknown panic".
std::string PanicText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const PanicError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

// Everything Run builds and keeps for the life of the process. The handles are shared with
// the routes and with serving threads that may still run while the process exits, so this
// is never destroyed: it ends with the process.
struct Service {
  Config cfg;
  std::shared_ptr<clock::Clock> clock;
  // One registry serves the lazy metrics, the telemetry exporter and the metrics server, so all
  // three see the same numbers.
  std::shared_ptr<lazy::Registry> registry;
  std::unique_ptr<runner::Runner> runner;
  std::unique_ptr<db::Database> database;
  // Derived from database and handed to the key service as a raw pointer, so it has to stay here
  // as long as keys does.
  std::unique_ptr<mysql::MySQL> keysDB;
  std::unique_ptr<zen::Server> metricsServer;
  std::shared_ptr<clickhouse::ClickHouse> analytics;
  std::unique_ptr<zen::Server> server;
  std::unique_ptr<validation::Validator> validator;
  std::unique_ptr<caches::Caches> caches;
  rbac::RBAC rbac;
  std::unique_ptr<keys::KeyService> keys;
  std::shared_ptr<auth::Authenticator> authenticator;
  std::shared_ptr<ctrl::DeployServiceClient> ctrl;
};

// Steps 11 to 24: everything that runs under the supervisor.
Error RunSupervised(const Context& ctx, Service& svc, const otel::ShutdownFunc& telemetryShutdown) {
  Config& cfg = svc.cfg;
  runner::Runner& r = *svc.runner;

  // Registered first and therefore run last: telemetry is still up while the servers and the
  // database shut down.
  r.DeferCtx(telemetryShutdown);

  auto database =
      db::New({.PrimaryDSN = cfg.Database.Primary, .ReadOnlyDSN = cfg.Database.ReadonlyReplica});
  if (!database.ok()) return errors::Wrap(database.error(), "unable to create db");
  svc.database = std::move(*database);
  // Registered only once the open has succeeded, and ahead of both servers, so the database closes
  // after they have been shut down.
  r.Defer([db = svc.database.get()] { return db->Close(); });

  if (cfg.Observability.Metrics) {
    auto metricsServer = metricsserver::NewWithRegistry(svc.registry);
    if (!metricsServer.ok()) {
      return errors::Wrap(metricsServer.error(), "Unable to start prometheus");
    }
    svc.metricsServer = std::move(*metricsServer);
    const int port = cfg.Observability.Metrics->PrometheusPort;
    // The port is opened here rather than inside the task, so a taken port stops the start-up with
    // its own error.
    auto ln = zen::Listener::Listen(":" + std::to_string(port));
    if (!ln.ok()) {
      return errors::Wrap(ln.error(), "unable to listen on port " + std::to_string(port));
    }
    r.DeferCtx([srv = svc.metricsServer.get()](const Context& c) { return srv->Shutdown(c); });
    // The lambda is const, so a listener captured by value could not be moved from; the shared_ptr
    // leaves the pointee movable. The move empties it, so the task can serve once.
    r.Spawn([srv = svc.metricsServer.get(),
             ln = std::make_shared<zen::Listener>(std::move(*ln))](const Context& c) -> Error {
      Error err = srv->Serve(c, std::move(*ln));
      // A plain return and a cancellation both count as a normal end; another error would
      // otherwise be lost among ordinary shutdowns, so it is wrapped and returned.
      if (!err || errors::Is(err, Canceled())) return Error();
      return errors::Wrap(err, "prometheus server failed");
    });
  }

  // Without a URL the no-op client takes the place of the real one, so the routes are registered
  // the same way in both cases.
  if (!cfg.ClickHouse.URL.empty()) {
    auto ch = clickhouse::New({.URL = cfg.ClickHouse.URL});
    if (!ch.ok()) return errors::Wrap(ch.error(), "unable to create clickhouse");
    svc.analytics = std::move(*ch);
  } else {
    svc.analytics = clickhouse::NewNoop();
  }

  zen::Config serverConfig;
  serverConfig.TLS = cfg.TLSConfig;
  serverConfig.Flags = zen::Flags{.TestMode = cfg.TestMode};
  serverConfig.EnableH2C = false;
  serverConfig.MaxRequestBodySize = cfg.MaxRequestBodySize;
  auto server = zen::Server::New(std::move(serverConfig));
  if (!server.ok()) return errors::Wrap(server.error(), "unable to create server");
  svc.server = std::move(*server);

  // The health endpoints come from the runner, not from routes::Register below.
  r.RegisterHealth(svc.server->Mux());
  // This comes after the database clean-up, so requests still in progress during the server's
  // shutdown find the database open.
  r.DeferCtx([srv = svc.server.get()](const Context& c) { return srv->Shutdown(c); });

  auto validator = validation::New(openapi::Document());
  if (!validator.ok()) return errors::Wrap(validator.error(), "unable to create validator");
  svc.validator = std::move(*validator);

  // The caches receive a raw clock pointer; svc.clock holds the share that keeps it alive.
  auto cachesReg =
      caches::New({.Clock = svc.clock.get(), .NodeID = cfg.InstanceID, .Timing = RequestTiming()});
  if (!cachesReg.ok()) return errors::Wrap(cachesReg.error(), "unable to create caches");
  svc.caches = std::move(*cachesReg);

  svc.keysDB = db::ToMySQL(*svc.database);
  // The key service is built from pointers to earlier members: the MySQL view, the RBAC object and
  // the cache of keys by hash. It must come after the cache registry, whose VerificationKeyByHash
  // is dereferenced here. No rate limiter is passed.
  auto keyService = keys::New({.DB = svc.keysDB.get(),
                               .RateLimiter = nullptr,
                               .RBAC = &svc.rbac,
                               .Region = cfg.Region,
                               .KeyCache = svc.caches->VerificationKeyByHash.get()});
  if (!keyService.ok()) return errors::Wrap(keyService.error(), "unable to create key service");
  svc.keys = std::move(*keyService);
  svc.authenticator = auth::New({api_key::NewResolver(*svc.keys)});

  // The token may only travel as a header value; the injector refuses a value that could
  // smuggle further headers, and its error never quotes the token.
  auto credentials =
      interceptor::NewHeaderInjector({{"Authorization", "Bearer " + cfg.Control.Token}});
  if (!credentials.ok()) {
    return errors::Wrap(credentials.error(), "unable to create control plane client");
  }
  svc.ctrl = ctrl::NewConnectDeployServiceClient(ctrlv1connect::NewDeployServiceClient(
      connect::NewHTTPClient(), cfg.Control.URL, {connect::WithInterceptors({*credentials})}));
  logger::Info("Control plane clients initialized", "url", cfg.Control.URL);

  // Routes are registered before the serving task is spawned, so the first request already finds
  // them. The members passed as raw pointers stay owned by Service; authenticator, analytics and
  // control client are shared.
  routes::Register(*svc.server,
                   routes::Services{.Database = svc.database.get(),
                                    .Auth = svc.authenticator,
                                    .ClickHouse = svc.analytics,
                                    .Validator = svc.validator.get(),
                                    .Caches = svc.caches.get(),
                                    .CtrlDeploymentClient = svc.ctrl},
                   zen::InstanceInfo{.ID = cfg.InstanceID, .Region = cfg.Region});

  // A listener from the configuration wins, and HttpPort is then not opened at all.
  std::shared_ptr<zen::Listener> listener = cfg.Listener;
  if (!listener) {
    auto ln = zen::Listener::Listen(":" + std::to_string(cfg.HttpPort));
    if (!ln.ok()) {
      return errors::Wrap(ln.error(), "unable to listen on port " + std::to_string(cfg.HttpPort));
    }
    listener = std::make_shared<zen::Listener>(std::move(*ln));
  }

  // When the listener came from the configuration, this moves from the very object the caller
  // shares, so the caller's handle is left holding a moved-from listener.
  r.Spawn([srv = svc.server.get(), listener](const Context& c) -> Error {
    Error err = srv->Serve(c, std::move(*listener));
    if (!err || errors::Is(err, Canceled())) {
      logger::Info("API server started succesfully");
      return Error();
    }
    return errors::Wrap(err, "server failed");
  });

  // Blocks for the life of the service. Failures of a serving task come back here too, so they
  // carry the same prefix: a listener without a socket gives "shutdown failed: server failed:
  // ...".
  if (Error err = r.Wait(ctx, runner::WithTimeout(kShutdownTimeout))) {
    logger::Error("Shutdown failed", "error", err);
    return errors::Wrap(err, "shutdown failed");
  }
  logger::Info("API server shut down successfully");
  return Error();
}

}  // namespace

Error Run(const Context& ctx, Config cfg) {
  // Validation comes before any global state is touched, so a bad configuration leaves logger and
  // metrics as they were.
  if (Error err = cfg.Validate()) return errors::Wrap(err, "bad config");

  // Testing the certificate alone is enough: Validate has already refused a certificate without a
  // key.
  if (!cfg.TLS.CertFile.empty()) {
    auto tlsConfig = tls::NewFromFiles(cfg.TLS.CertFile, cfg.TLS.KeyFile);
    if (!tlsConfig.ok()) return errors::Wrap(tlsConfig.error(), "unable to load TLS config");
    cfg.TLSConfig = std::move(*tlsConfig);
  }

  // Filled in before the log attributes, telemetry, caches and routes, which all take the id from
  // cfg.
  if (cfg.InstanceID.empty()) cfg.InstanceID = uid::New(uid::kInstance);
  if (!cfg.Clock) cfg.Clock = std::make_shared<clock::RealClock>();

  if (const auto& logging = cfg.Observability.Logging) {
    logger::SetSampler(
        std::make_shared<logger::TailSampler>(logging->SlowThreshold, logging->SampleRate));
  }

  logger::AddBaseAttrs(logger::Group("instance", "id", cfg.InstanceID, "platform", cfg.Platform,
                                     "region", cfg.Region, "version",
                                     std::string(buildinfo::Version)));
  if (cfg.TestMode) logger::AddBaseAttrs("testmode", true);
  // True for a TLS configuration loaded above as well as for one the caller put in cfg.
  if (cfg.TLSConfig) logger::AddBaseAttrs("tls_enabled", true);

  // Bursts (many connections, large bodies) leave the allocator with free pages it would
  // keep for good; they go back to the system once the burst is over.
  StartHeapRelease();

  auto* svc = new Service();  // lives for the life of the process; see Service
  svc->clock = cfg.Clock;
  svc->registry = prommetrics::NewRegistry();
  // The gauge registration below is given no registry, so the shared one is installed first.
  lazy::SetRegistry(svc->registry);
  buildinfo::RegisterBuildInfoMetrics(kServiceName);

  // Telemetry starts before the runner exists, so its shutdown function is kept here and handed to
  // RunSupervised, which defers it.
  otel::ShutdownFunc telemetryShutdown;
  if (const auto& tracing = cfg.Observability.Tracing) {
    auto shutdown = otel::InitGrafana(ctx, {.InstanceID = cfg.InstanceID,
                                            .CloudRegion = cfg.Region,
                                            .Application = kServiceName,
                                            .TraceSampleRate = tracing->SampleRate,
                                            .PrometheusGatherer = svc->registry});
    if (!shutdown.ok()) return errors::Wrap(shutdown.error(), "Unable to init grafana");
    telemetryShutdown = std::move(*shutdown);
  }

  svc->runner = runner::New();
  // The local cfg is moved from here on; later code must read svc->cfg.
  svc->cfg = std::move(cfg);
  // From here on a panic is caught, logged and reported as a failure: the process must not
  // exit 0 after a crash of its start-up or of its wait.
  try {
    return RunSupervised(ctx, *svc, telemetryShutdown);
  } catch (...) {
    // The exception is current only inside this handler, so its text is taken here for the
    // returned error.
    const std::string panic = PanicText(std::current_exception());
    runner::Recover();  // logs "panic" with its value and stack
    return errors::New("panic: " + panic);
  }
}

}  // namespace velto::api
