// WithTracing: wraps a cache so that every operation opens a span "cache.<Operation>",
// describes the call in a few attributes and forwards to the wrapped cache unchanged; the
// loaders of the SWR operations are traced as "refreshFromOrigin" spans of their own.
//
//   std::unique_ptr<cache::Cache<std::string, Row>> traced = middleware::WithTracing(std::move(c));
//
// A cache whose keys are secrets (Config::SensitiveKeys) gets no `key`/`keys` attributes.
// Thread-safe: the decorator holds no state of its own.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/otel/tracing/tracing.h"

namespace velto::cache::middleware {

// Decorates a cache with spans. Each traced operation starts a span from the caller's context,
// passes the span's context on to the wrapped cache, and then records what the result tells: hits,
// misses or an error. The SWR operations also replace the loader with one that opens its own span
// from the context the cache hands it, which ties the load to the request even when it runs later.
// Results and errors go back to the caller as they came.
template <class K, class V>
class TracingMiddleware final : public Cache<K, V> {
 public:
  // Takes sole ownership. The pointer must not be null, since the methods dereference it without a
  // check.
  explicit TracingMiddleware(std::unique_ptr<Cache<K, V>> next) : next_(std::move(next)) {}

  Lookup<V> Get(const Context& ctx, const K& key) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.Get");
    // Ends the span on every way out of the method, including an exception from the wrapped cache.
    // The other operations rely on the same guard.
    tracing::EndOnExit end(span);
    SetKey(span, key);
    auto out = next_->Get(sctx, key);
    // Any outcome other than kMiss counts as a hit.
    span.SetAttribute("hit", out.hit != CacheHit::kMiss);
    return out;
  }

  ManyResult<K, V> GetMany(const Context& ctx, const std::vector<K>& keys) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.GetMany");
    tracing::EndOnExit end(span);
    // Only the number of keys is recorded here, so no check for sensitive keys is needed.
    span.SetAttribute("count", static_cast<int64_t>(keys.size()));
    auto out = next_->GetMany(sctx, keys);
    SetHitsAndMisses(span, keys.size(), out.hits);
    return out;
  }

  void Set(const Context& ctx, const K& key, V value) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.Set");
    tracing::EndOnExit end(span);
    SetKey(span, key);
    next_->Set(sctx, key, std::move(value));
  }

  void SetMany(const Context& ctx, const std::unordered_map<K, V>& values) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.SetMany");
    tracing::EndOnExit end(span);
    span.SetAttribute("count", static_cast<int64_t>(values.size()));
    next_->SetMany(sctx, values);
  }

  void SetNull(const Context& ctx, const K& key) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.SetNull");
    tracing::EndOnExit end(span);
    SetKey(span, key);
    next_->SetNull(sctx, key);
  }

  void SetNullMany(const Context& ctx, const std::vector<K>& keys) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.SetNullMany");
    tracing::EndOnExit end(span);
    span.SetAttribute("count", static_cast<int64_t>(keys.size()));
    next_->SetNullMany(sctx, keys);
  }

  void Remove(const Context& ctx, const std::vector<K>& keys) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.Remove");
    tracing::EndOnExit end(span);
    // Both conditions are tested before any text is built: an unrecorded span costs no formatting,
    // and sensitive keys are never turned into text here.
    if (span.IsRecording() && !next_->SensitiveKeys()) {
      std::vector<std::string> texts;
      texts.reserve(keys.size());
      for (const auto& k : keys) texts.push_back(KeyText(k));
      span.SetAttribute("keys", internal::ListText(texts));
    }
    // Set outside the condition, so a cache with sensitive keys still reports how many keys were
    // removed.
    span.SetAttribute("count", static_cast<int64_t>(keys.size()));
    next_->Remove(sctx, keys);
  }

  void Clear(const Context& ctx) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.Clear");
    tracing::EndOnExit end(span);
    next_->Clear(sctx);
  }

  Result<std::string> Dump(const Context& ctx) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.Dump");
    tracing::EndOnExit end(span);
    auto out = next_->Dump(sctx);
    // Called whether or not the dump succeeded; the result's error is passed on as it is.
    tracing::RecordError(span, out.error());
    return out;
  }

  Error Restore(const Context& ctx, std::string_view data) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.Restore");
    tracing::EndOnExit end(span);
    Error err = next_->Restore(sctx, data);
    tracing::RecordError(span, err);
    return err;
  }

  // Name and SensitiveKeys are plain forwards and open no span.
  std::string Name() const override { return next_->Name(); }
  bool SensitiveKeys() const override { return next_->SensitiveKeys(); }

  SwrResult<V> SWR(const Context& ctx, const K& key, Loader<V> refreshFromOrigin,
                   OpFunc op) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.SWR");
    tracing::EndOnExit end(span);
    SetKey(span, key);
    // Owns the caller's loader by move and captures nothing else, because a background refresh may
    // run it after this call has returned. Capturing the local span or context by reference would
    // leave it dangling.
    Loader<V> traced = [loader = std::move(refreshFromOrigin)](const Context& c) {
      // Starts from the context the cache passes in, not from the outer one, so the parent is
      // whatever span that context carries.
      auto [lctx, lspan] = tracing::Start(c, "refreshFromOrigin");
      tracing::EndOnExit endLoad(lspan);
      // A loader's error is returned without being marked on the load span; it shows on the
      // operation's span if the cache reports it in its result.
      return loader(lctx);
    };
    auto out = next_->SWR(sctx, key, std::move(traced), std::move(op));
    // Skipped when the loader throws through the cache; the guard above then still ends the span,
    // but no error is recorded on it.
    tracing::RecordError(span, out.err);
    return out;
  }

  ManyResult<K, V> SWRMany(const Context& ctx, const std::vector<K>& keys,
                           ManyLoader<K, V> refreshFromOrigin, OpFunc op) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.SWRMany");
    tracing::EndOnExit end(span);
    span.SetAttribute("count", static_cast<int64_t>(keys.size()));
    ManyLoader<K, V> traced = [loader = std::move(refreshFromOrigin)](const Context& c,
                                                                      const std::vector<K>& ks) {
      auto [lctx, lspan] = tracing::Start(c, "refreshFromOrigin");
      tracing::EndOnExit endLoad(lspan);
      // A number here, unlike the "keys" attribute of Remove, which is the text of the keys. It
      // counts the keys the cache asks this load for.
      lspan.SetAttribute("keys", static_cast<int64_t>(ks.size()));
      return loader(lctx, ks);
    };
    auto out = next_->SWRMany(sctx, keys, std::move(traced), std::move(op));
    tracing::RecordError(span, out.err);
    SetHitsAndMisses(span, keys.size(), out.hits);
    return out;
  }

  SwrResult<V> SWRWithFallback(const Context& ctx, const std::vector<K>& candidates,
                               FallbackLoader<K, V> refreshFromOrigin, OpFunc op) override {
    auto [sctx, span] = tracing::Start(ctx, "cache.SWRWithFallback");
    tracing::EndOnExit end(span);
    // The candidates appear only as a number, so this operation writes no key text for any cache.
    span.SetAttribute("candidates", static_cast<int64_t>(candidates.size()));
    FallbackLoader<K, V> traced = [loader = std::move(refreshFromOrigin)](const Context& c) {
      auto [lctx, lspan] = tracing::Start(c, "refreshFromOrigin");
      tracing::EndOnExit endLoad(lspan);
      return loader(lctx);
    };
    auto out = next_->SWRWithFallback(sctx, candidates, std::move(traced), std::move(op));
    tracing::RecordError(span, out.err);
    // Set after a failed load too, so a failure with nothing cached carries both an error and a
    // hit of false.
    span.SetAttribute("hit", out.hit != CacheHit::kMiss);
    return out;
  }

 private:
  // Shared by the single-key operations. The recording check comes first, which saves the key's
  // formatting when the span is not kept.
  void SetKey(const tracing::Span& span, const K& key) const {
    if (span.IsRecording() && !next_->SensitiveKeys()) span.SetAttribute("key", KeyText(key));
  }

  // Misses are derived by subtraction, not counted, so a key that is absent from the map is a miss
  // as well. For 3 keys given and 1 found, hits is 1 and misses is 2.
  static void SetHitsAndMisses(const tracing::Span& span, size_t given,
                               const std::unordered_map<K, CacheHit>& hits) {
    int64_t hitCount = 0;
    for (const auto& [k, h] : hits) {
      if (h != CacheHit::kMiss) ++hitCount;
    }
    span.SetAttribute("hits", hitCount);
    span.SetAttribute("misses", static_cast<int64_t>(given) - hitCount);
  }

  std::unique_ptr<Cache<K, V>> next_;
};

// Takes over the cache and returns the decorator behind the same interface, so callers need no
// change. The wrapped cache is destroyed together with the decorator.
template <class K, class V>
std::unique_ptr<Cache<K, V>> WithTracing(std::unique_ptr<Cache<K, V>> next) {
  return std::make_unique<TracingMiddleware<K, V>>(std::move(next));
}

}  // namespace velto::cache::middleware
