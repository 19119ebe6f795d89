// The shape of the whole query catalogue: how many statements of each kind it holds, which of
// them Querier declares, and that each text begins with the name line of its method.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "pkg/db/querier_generated.h"

namespace velto::db {
namespace {

// Reachable only through Queries: the shared Query cannot call it.
template <class Q>
concept CanUpdateSentinelReplicasAndHealth = requires(const Q& q, DBTX& db) {
  q.UpdateSentinelAvailableReplicasAndHealth(Context{}, db,
                                             UpdateSentinelAvailableReplicasAndHealthParams{});
};
static_assert(CanUpdateSentinelReplicasAndHealth<Queries>);
static_assert(!CanUpdateSentinelReplicasAndHealth<Querier>);

TEST(Catalogue, CountsByKindAndInterface) {
  std::map<std::string, int> kinds;
  std::set<std::string> names, offInterface;
  for (const StatementInfo& s : kAllStatements) {
    ++kinds[std::string(s.Kind)];
    EXPECT_TRUE(names.insert(std::string(s.Name)).second) << "twice: " << s.Name;
    if (!s.InInterface) offInterface.insert(std::string(s.Name));
  }
  EXPECT_EQ(kAllStatements.size(), 145u);
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{
                {":exec", 81}, {":one", 34}, {":many", 27}, {":execresult", 1}, {":execrows", 2}}));
  EXPECT_EQ(kAllStatements.size() - offInterface.size(), 143u);
  EXPECT_EQ(offInterface,
            (std::set<std::string>{"DeleteDeploymentTopologyByDeploymentRegionVersion",
                                   "UpdateSentinelAvailableReplicasAndHealth"}));
  // Both statements whose count of changed rows decides who won a race report it.
  for (const char* name :
       {"FlipSentinelDeployStatusIfProgressing", "UpdateAcmeChallengeTryClaiming"}) {
    auto it = std::find_if(kAllStatements.begin(), kAllStatements.end(),
                           [&](const StatementInfo& s) { return s.Name == name; });
    ASSERT_NE(it, kAllStatements.end()) << name;
    EXPECT_EQ(it->Kind, ":execrows") << name;
  }
}

TEST(Catalogue, EveryTextBeginsWithItsNameLineAndEndsWithALineBreak) {
  for (const StatementInfo& s : kAllStatements) {
    std::string first = "-- name: " + std::string(s.Name) + " " + std::string(s.Kind) + "\n";
    EXPECT_TRUE(s.Text.starts_with(first)) << s.Name;
    EXPECT_TRUE(s.Text.ends_with("\n")) << s.Name;
    EXPECT_GT(s.Text.size(), first.size()) << s.Name;
  }
}

}  // namespace
}  // namespace velto::db
