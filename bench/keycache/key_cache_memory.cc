// Bytes per entry of the verification-key cache, measured with the counters of the allocator
// the server runs on.
//
//   out/bench/keycache/key_cache_memory [entries]     # default 1,000,000 (the cache's limit)
//   out/bench/keycache/key_cache_memory 500000 1200000  # then 1,200,000 unknown hashes
//
// Fills the service's key cache (caches::New, as the server builds it) with distinct keys of
// the usual shape: a Base64 SHA-256 hash as the key; a row with a key id, a workspace, the
// workspace it acts for and a name (ids of the system's form); two permissions. It prints the heap
// growth per entry, and what is left of it after the characters of the key and of the
// permissions: what the cache spends around them. With a second number it then writes that
// many negative entries (hashes the database lacks, as random bearer tokens leave) and prints
// how many of the keys are still cached and what the negative entries hold of the heap.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/services/caches/caches.h"
#include "internal/services/keys/db/cached_key.h"
#include "pkg/base/heap.h"
#include "pkg/clock/clock.h"
#include "pkg/hash/hash.h"

namespace {

size_t HeapInUse() { return velto::ReadHeapStats().inUse; }

// An id of the system's form: a prefix, "_" and nine characters.
std::string Id(const char* prefix, long i) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id = std::string(prefix) + "_";
  for (int d = 0; d < 9; ++d, i /= 62) id += kAlphabet[i % 62];
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto;
  long entries = argc > 1 ? std::atol(argv[1]) : caches::kVerificationKeyMaxSize;
  long flood = argc > 2 ? std::atol(argv[2]) : 0;
  if (entries <= 0 || entries > caches::kVerificationKeyMaxSize) {
    std::fprintf(stderr, "entries: 1 to %ld\n", static_cast<long>(caches::kVerificationKeyMaxSize));
    return 2;
  }
  clock::TestClock clk;
  auto registry = caches::New({.Clock = &clk, .NodeID = "memory"});
  if (!registry.ok()) {
    std::fprintf(stderr, "caches: %s\n", registry.error().Text().c_str());
    return 1;
  }
  auto& cache = *(*registry)->VerificationKeyByHash;
  const std::vector<std::string> permissions = {"project.*.read_deployment",
                                                "project.*.create_deployment"};
  const std::string permissionsColumn =
      R"(["project.*.read_deployment", "project.*.create_deployment"])";
  Context ctx = Context::Background();

  // Keys are built before the first measurement so that only the cache's own growth counts.
  std::vector<std::string> hashes;
  hashes.reserve(static_cast<size_t>(entries));
  for (long i = 0; i < entries; ++i) hashes.push_back(hash::Sha256("sk_" + std::to_string(i)));

  size_t keyBytes = hashes[0].size();
  size_t permissionBytes = 0;
  for (const auto& p : permissions) permissionBytes += p.size();

  size_t before = HeapInUse();
  for (long i = 0; i < entries; ++i) {
    keys::db::FindKeyForVerificationRow row;
    row.ID = Id("key", i);
    row.WorkspaceID = Id("ws", i % 1000);
    row.ForWorkspaceID = mysql::Null<std::string>(Id("ws", i % 1000 + 1000));
    row.Name = mysql::Null<std::string>("deploy key");
    row.Enabled = true;
    row.WorkspaceEnabled = mysql::Null<bool>(true);
    row.ForWorkspaceEnabled = mysql::Null<bool>(true);
    row.Permissions = mysql::RawJSON(permissionsColumn);
    cache.Set(ctx, hashes[static_cast<size_t>(i)], keys::db::CachedKey(row, permissions));
  }
  size_t after = HeapInUse();
  double perEntry = static_cast<double>(after - before) / static_cast<double>(entries);
  std::printf("entries                      %ld\n", entries);
  std::printf("heap growth                  %.1f MiB\n",
              static_cast<double>(after - before) / (1 << 20));
  std::printf("bytes per entry              %.1f\n", perEntry);
  std::printf("  key (its %zu characters)     %zu\n", keyBytes, keyBytes);
  std::printf("  permissions (%zu, their text) %zu\n", permissions.size(), permissionBytes);
  std::printf("  beyond key and permissions %.1f\n",
              perEntry - static_cast<double>(keyBytes + permissionBytes));
  std::printf("a full cache (%ld entries)  %.1f MiB\n",
              static_cast<long>(caches::kVerificationKeyMaxSize),
              perEntry * static_cast<double>(caches::kVerificationKeyMaxSize) / (1 << 20));
  if (flood > 0) {
    constexpr long kBatch = 10000;
    std::vector<std::string> unknown;
    for (long i = 0; i < flood; i += kBatch) {
      unknown.clear();
      for (long j = i; j < std::min(flood, i + kBatch); ++j) {
        unknown.push_back(hash::Sha256("unknown_" + std::to_string(j)));
      }
      cache.SetNullMany(ctx, unknown);
    }
    size_t flooded = HeapInUse();
    long kept = 0;
    for (const auto& h : hashes) kept += cache.Get(ctx, h).hit == cache::CacheHit::kHit ? 1 : 0;
    std::printf("unknown hashes written       %ld\n", flood);
    std::printf("keys still cached            %ld of %ld\n", kept, entries);
    std::printf("heap growth of the flood     %.1f MiB\n",
                (static_cast<double>(flooded) - static_cast<double>(after)) / (1 << 20));
  }
  std::fflush(stdout);
  std::quick_exit(0);
}
