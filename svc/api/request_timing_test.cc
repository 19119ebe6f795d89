// A cache lookup inside a request adds its timing entry to the answer's header.
#include "svc/api/request_timing.h"

#include <gtest/gtest.h>

#include "pkg/cache/cachetest/cachetest.h"
#include "pkg/zen/server.h"
#include "pkg/zen/session.h"
#include "pkg/zen/zentest/zentest.h"

namespace velto::cache {
namespace {

using namespace std::chrono_literals;

using zentest::NullWriter;

// Tells SWR what to do with a load's outcome: an error stores nothing, a success stores the value.
Op WriteValue(const Error& err) { return err ? Op::kNoop : Op::kWriteValue; }

// Four lookups are made but three header values expected: the last runs under the background
// context, which carries no session and so has no answer to report to.
TEST(CacheTiming, EachLookupOfARequestAddsOneHeaderValue) {
  cachetest::Fixture f(kDefaultRefreshTimeout, api::RequestTiming());
  NullWriter w;
  zen::Request r;
  r.Method = "POST";
  r.SetPath("/v1/x");
  r.Body() = httpserver::Body("", Error());
  zen::Session s;
  ASSERT_FALSE(s.Init(w, r, 0));
  // Ties the session to the context; the hook receives this context with each report and finds the
  // answer's header through it.
  Context ctx = zen::WithSession(Context::Background(), &s);

  auto load = [](const Context&) -> Result<std::string> { return std::string("v"); };
  (void)f.cache->SWR(ctx, "k", load, WriteValue);                    // miss
  (void)f.cache->SWR(ctx, "k", load, WriteValue);                    // fresh
  (void)f.cache->Get(ctx, "k");                                      // fresh
  (void)f.cache->SWR(Context::Background(), "k", load, WriteValue);  // outside the request

  std::vector<std::string> values;
  for (auto v : w.header.Values("X-Velto-Timing")) values.emplace_back(v);
  ASSERT_EQ(values.size(), 3u);
  // rfind with position 0 tests for a prefix only, because the duration after the equals sign
  // differs from run to run.
  EXPECT_EQ(values[0].rfind("cache_swr{cache=" + f.resource + ",status=miss}=", 0), 0u)
      << values[0];
  EXPECT_EQ(values[1].rfind("cache_swr{cache=" + f.resource + ",status=fresh}=", 0), 0u)
      << values[1];
  EXPECT_EQ(values[2].rfind("cache_get{cache=" + f.resource + ",status=fresh}=", 0), 0u)
      << values[2];
}

}  // namespace
}  // namespace velto::cache
