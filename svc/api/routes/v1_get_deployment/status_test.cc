/*
 * Runs dbStatusToOpenAPI over a table of inputs and expected texts, and checks that each result
 * also passes its own Valid().
 */
#include "svc/api/routes/v1_get_deployment/status.h"

#include <gtest/gtest.h>

namespace velto::v1_get_deployment {
namespace {

TEST(DbStatusToOpenAPITest, EveryStatusAndTheFallback) {
  // The last four rows probe the exact match: upper case, the one-l spelling, the empty text and a
  // trailing space.
  const std::pair<const char*, const char*> cases[] = {
      {"pending", "PENDING"},      {"starting", "STARTING"},
      {"building", "BUILDING"},    {"deploying", "DEPLOYING"},
      {"network", "NETWORK"},      {"finalizing", "FINALIZING"},
      {"ready", "READY"},          {"failed", "FAILED"},
      {"skipped", "SKIPPED"},      {"awaiting_approval", "AWAITING_APPROVAL"},
      {"stopped", "STOPPED"},      {"superseded", "SUPERSEDED"},
      {"cancelled", "CANCELLED"},  {"READY", "UNSPECIFIED"},
      {"canceled", "UNSPECIFIED"}, {"", "UNSPECIFIED"},
      {"ready ", "UNSPECIFIED"},
  };
  for (const auto& [db, api] : cases) {
    auto got = dbStatusToOpenAPI(db);
    // The loop shares one test body, so the streamed input tells which row failed.
    EXPECT_EQ(got.value, api) << db;
    EXPECT_TRUE(got.Valid()) << db;
  }
}

}  // namespace
}  // namespace velto::v1_get_deployment
