/*
 * Builds the registry in two steps: the plain cache is created first, and once that has succeeded
 * it is wrapped in tracing and handed over. The load rule for misses sits beside it.
 */
#include "internal/services/caches/caches.h"

#include "pkg/cache/middleware/tracing.h"
#include "pkg/mysql/errors.h"

namespace velto::caches {

Result<std::unique_ptr<Caches>> New(Config config) {
  auto keyCache = cache::New<std::string, keys::db::CachedKey>({
      .Fresh = kVerificationKeyFresh,
      .Stale = kVerificationKeyStale,
      .MaxSize = kVerificationKeyMaxSize,
      .Resource = kVerificationKeyResource,
      .Clock = config.Clock,
      .SensitiveKeys = true,
      .NotFound = mysql::IsNotFound,
      .Timing = std::move(config.Timing),
  });
  if (!keyCache.ok()) return keyCache.error();
  auto out = std::make_unique<Caches>();
  out->VerificationKeyByHash = cache::middleware::WithTracing(std::move(*keyCache));
  return out;
}

cache::Op DefaultFindFirstOp(const Error& err) {
  if (!err) return cache::Op::kWriteValue;
  if (mysql::IsNotFound(err)) return cache::Op::kWriteNull;
  // Storing nothing keeps a failed query from being remembered as an unknown key.
  return cache::Op::kNoop;
}

}  // namespace velto::caches
