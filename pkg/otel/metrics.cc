/*
 * Collects metric data from producers and exports it, on a timer thread, on demand and once more
 * at shutdown. All three ways go through CollectAndExport, which runs one at a time under
 * `exportMu_`, while `mu_` guards the stop flag that ends the timer. The meter provider is one
 * such producer: it reads its gauge callbacks at each collection. Its shutdown drives the
 * reader's, and it closes itself only after the reader's last collection.
 */
#include "pkg/otel/metrics.h"

#include "pkg/otel/report.h"

namespace velto::otel {

PeriodicReader::PeriodicReader(std::shared_ptr<MetricExporter> exporter,
                               std::vector<std::shared_ptr<MetricProducer>> producers,
                               Duration interval, Duration timeout,
                               std::shared_ptr<ExportMonitor> monitor)
    : exporter_(std::move(exporter)),
      producers_(std::move(producers)),
      interval_(interval),
      timeout_(timeout),
      monitor_(std::move(monitor)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  lifeCtx_ = ctx;
  lifeCancel_ = cancel;
  // Started last, because Run reads `lifeCtx_`.
  worker_ = std::thread([this] { Run(); });
}

// Stops without a final export: an export in flight is cancelled and the thread joined. After
// Shutdown the thread is already joined, hence the joinable check.
PeriodicReader::~PeriodicReader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  lifeCancel_();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PeriodicReader::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate is tested before waiting, so a stop set during an export is seen at once. The
    // interval starts after the export: with 60 s and an export of 2 s, collections begin 62 s
    // apart.
    if (cv_.wait_for(lock, interval_, [&] { return stopping_; })) return;
    // Released for the export, so that ForceFlush and Shutdown can take `mu_` meanwhile.
    lock.unlock();
    auto [ctx, cancel] = WithTimeout(lifeCtx_, timeout_);
    uint64_t points = 0;
    Error err = CollectAndExport(ctx, points);
    cancel();
    lock.lock();
    // An export that a shutdown cut short is part of the shutdown's one report.
    if (stopping_) {
      if (err && monitor_) monitor_->DroppedAtShutdown(Signal::kMetrics, points);
      continue;
    }
    lock.unlock();
    Tell(err, points);
    lock.lock();
  }
}

void PeriodicReader::Tell(const Error& err, uint64_t points) {
  if (!err) {
    if (monitor_) monitor_->ExportSucceeded(Signal::kMetrics);
  } else if (monitor_) {
    monitor_->ExportFailed(Signal::kMetrics, points, err);
  } else {
    ReportError(err);
  }
}

std::vector<ScopeMetrics> PeriodicReader::Collect(const Context& ctx, Error* err) {
  std::vector<ScopeMetrics> out;
  std::vector<Error> errs;
  // A failing producer does not keep the others from being asked.
  for (const auto& p : producers_) errs.push_back(p->Produce(ctx, out));
  Error joined = errors::Join(std::move(errs));
  if (err) *err = joined;
  return out;
}

Error PeriodicReader::CollectAndExport(const Context& ctx, uint64_t& points) {
  std::lock_guard lock(exportMu_);
  Error collectErr;
  std::vector<ScopeMetrics> data = Collect(ctx, &collectErr);
  // A collection failure is reported but not returned; whatever was collected is still exported.
  // The result of this method is the export's alone.
  if (collectErr) ReportError(errors::Wrap(collectErr, "metric collection"));
  points = 0;
  for (const ScopeMetrics& scope : data) {
    for (const MetricData& m : scope.metrics) {
      // A gauge with one number counts as 1, a histogram metric with three points as 3.
      points += m.numbers.size() + m.histograms.size() + m.summaries.size();
    }
  }
  return exporter_->Export(ctx, data);
}

Error PeriodicReader::ForceFlush(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Once stopping, the final export belongs to Shutdown, so this returns nil without collecting.
    if (stopping_) return Error();
  }
  uint64_t points = 0;
  Error err = CollectAndExport(ctx, points);
  if (monitor_) Tell(err, points);  // without one, the caller has the error
  return err;
}

Error PeriodicReader::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Error();
    stopping_ = true;
  }
  cv_.notify_all();
  // An export of the timer in flight must not outlive the caller's deadline.
  auto stop = ctx.AfterFunc([this] { lifeCancel_(); });
  // With the worker gone, no timer export can follow the collection below, which runs under the
  // caller's `ctx` instead of `lifeCtx_`.
  worker_.join();
  uint64_t points = 0;
  Error last = CollectAndExport(ctx, points);
  if (last && monitor_) monitor_->DroppedAtShutdown(Signal::kMetrics, points);
  Error closed = exporter_->Shutdown(ctx);
  return errors::Join({last, closed});
}

Error MeterProvider::RegisterFloat64ObservableGauge(std::string scope, std::string name,
                                                    Float64Callback callback) {
  std::lock_guard lock(mu_);
  for (const auto& g : gauges_) {
    // Both parts must match; the same name on another meter is accepted.
    if (g.scope == scope && g.name == name) {
      return errors::New("instrument " + name + " already registered on meter " + scope);
    }
  }
  gauges_.push_back(Gauge{std::move(scope), std::move(name), std::move(callback)});
  return Error();
}

void MeterProvider::SetReader(std::weak_ptr<PeriodicReader> reader) {
  std::lock_guard lock(mu_);
  reader_ = std::move(reader);
}

Error MeterProvider::Produce(const Context& ctx, std::vector<ScopeMetrics>& out) {
  std::vector<Gauge> gauges;
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return Error();
    // Callbacks run on a copy, outside the lock, so a slow one does not hold up registration.
    gauges = gauges_;
  }
  std::vector<Error> errs;
  for (const auto& g : gauges) {
    Result<double> v = g.callback(ctx);
    if (!v.ok()) {
      errs.push_back(errors::Wrap(v.error(), g.name));
      continue;
    }
    ScopeMetrics* sm = nullptr;
    for (auto& s : out) {
      // Looked up again for each gauge, since a push_back may move the elements. This also finds a
      // scope that an earlier producer put into `out`.
      if (s.scope.name == g.scope) sm = &s;
    }
    if (sm == nullptr) {
      out.push_back(ScopeMetrics{Scope{g.scope, ""}, {}});
      sm = &out.back();
    }
    MetricData m;
    m.name = g.name;
    m.kind = MetricKind::kGauge;
    m.numbers.push_back(NumberPoint{{}, 0, NowUnixNano(), *v});
    sm->metrics.push_back(std::move(m));
  }
  return errors::Join(std::move(errs));
}

Error MeterProvider::Shutdown(const Context& ctx) {
  std::shared_ptr<PeriodicReader> reader;
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return Error();
    // The lock ends with this block because the reader's last collection calls Produce, which
    // takes `mu_` itself. An expired reader gives null, and then just the provider closes.
    reader = reader_.lock();
  }
  // The reader's last collection still reads the gauges; only then the provider closes.
  Error err = reader ? reader->Shutdown(ctx) : Error();
  std::lock_guard lock(mu_);
  shutDown_ = true;
  return err;
}

}  // namespace velto::otel
