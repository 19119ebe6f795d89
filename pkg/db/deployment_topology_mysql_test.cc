// The placements of deployments in regions, against the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkg/db/deployments_seed_test.h"

namespace velto::db {
namespace {

using TopologyTest = DeploymentSeedTest;

// Looks up placements by the pair of deployment and region: one with its full context, one whose
// optional context is NULL, one pair that has no row, and one whose environment row has been
// deleted.
TEST_F(TopologyTest, FindPlacementWithItsContext) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Returns the raw result, so a caller can examine either the joined row or the error.
  auto find = [&](const std::string& d, const std::string& r) {
    return Query.FindDeploymentTopologyByDeploymentAndRegion(ctx_, RW(),
                                                             {.DeploymentID = d, .RegionID = r});
  };
  auto ready = find(n_.dReady, n_.eu);
  ASSERT_TRUE(ready.ok()) << ready.error().Text();
  EXPECT_EQ(ready->DeploymentTopology.DeploymentID, n_.dReady);
  EXPECT_EQ(ready->DeploymentTopology.RegionID, n_.eu);
  EXPECT_EQ(ready->DeploymentTopology.AutoscalingReplicasMin, 2u);
  // One threshold is set and the other is NULL, so an exchange of the two columns would fail one
  // of these two checks.
  EXPECT_EQ(ready->DeploymentTopology.AutoscalingThresholdCpu, mysql::NullInt16(80));
  EXPECT_FALSE(ready->DeploymentTopology.AutoscalingThresholdMemory.Valid);
  EXPECT_EQ(ready->DeploymentTopology.DesiredStatus, DeploymentTopologyDesiredStatusRunning);
  // Compares the deployment embedded in the join with the one Find returns. A column shifted
  // anywhere in the embedded part would make the two records differ.
  EXPECT_TRUE(ready->Deployment == Find(n_.dReady));  // all 36 columns, in order
  EXPECT_EQ(ready->K8sNamespace, mysql::NullString(Id("ns")));
  EXPECT_EQ(ready->EnvironmentSlug, "production");
  EXPECT_EQ(ready->RegionName, n_.eu + "-name");
  EXPECT_EQ(ready->GitRepo, mysql::NullString("acme/api"));

  // An app without a repository connection, in a workspace without a namespace.
  auto bare = find(n_.dBare, n_.us);
  // ASSERT rather than EXPECT, because the lines below read through the result and need a row in
  // it.
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  EXPECT_FALSE(bare->GitRepo.Valid);
  EXPECT_FALSE(bare->K8sNamespace.Valid);
  EXPECT_EQ(bare->Deployment.ID, n_.dBare);

  // dBare is placed in us only. Both halves of the key have to match, so the same deployment in eu
  // is a not-found error.
  EXPECT_TRUE(IsNotFound(find(n_.dBare, n_.eu).error()));
  // The placement row exists, but its environment is gone: not found.
  Exec("DELETE FROM environments WHERE id = ?", {mysql::Value(n_.bareEnv)});
  // The same pair was found a few lines above, so only the deleted environment can account for the
  // change.
  EXPECT_TRUE(IsNotFound(find(n_.dBare, n_.us).error()));
}

// Reads a region page by page, feeding the last Pk of each page back as AfterPk, first with an
// even number of running placements and then with an odd one.
TEST_F(TopologyTest, ListRunningPlacementsOfARegionInPages) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // A region of its own: five running placements and a stopped one among them.
  const std::string region = Id("paged");
  // With a fresh region id the seed's own placements cannot enter the page counts.
  ASSERT_NO_FATAL_FAILURE(AddRegion(region));
  std::vector<std::string> running;
  for (int i = 0; i < 6; ++i) {
    std::string d = Id("paged_" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(AddDeployment(NewDeployment(d, 5000 + i)));
    // The stopped row falls where the second page begins. A limit applied before the status filter
    // would take rows 2 and 3, return only row 3, and end the loop below on a short page.
    bool stopped = i == 2;
    ASSERT_NO_FATAL_FAILURE(AddPlacement(
        d, region, 1, 2,
        stopped ? DeploymentTopologyDesiredStatusStopped : DeploymentTopologyDesiredStatusRunning));
    // Collected in order of insertion. The comparison with seen below therefore also requires the
    // pages to follow that order.
    if (!stopped) running.push_back(d);
  }
  ASSERT_NO_FATAL_FAILURE(
      AddPlacement(n_.dBare, region, 1, 1, DeploymentTopologyDesiredStatusRunning, n_.wsBare));
  // Last, a deployment of the app without a repository connection.
  running.push_back(n_.dBare);

  std::vector<std::string> seen;
  std::vector<size_t> sizes;
  uint64_t cursor = 0;
  for (;;) {
    auto page = Query.ListAllDeploymentTopologiesByRegion(
        ctx_, RW(), {.RegionID = region, .AfterPk = cursor, .Limit = 2});
    ASSERT_TRUE(page.ok()) << page.error().Text();
    sizes.push_back(page->size());
    for (const auto& row : *page) {
      // The cursor moves with every row, not only with every page, so this also proves that Pk
      // rises strictly inside a page.
      EXPECT_GT(row.DeploymentTopology.Pk, cursor);
      EXPECT_EQ(row.RegionName, region + "-name");
      EXPECT_EQ(row.DeploymentTopology.DesiredStatus, DeploymentTopologyDesiredStatusRunning);
      EXPECT_EQ(row.Deployment.ID, row.DeploymentTopology.DeploymentID);
      // The repository is expected exactly for deployments of n_.app: set for the paged ones, NULL
      // for dBare, which still has to appear in the list.
      EXPECT_EQ(row.GitRepo.Valid, row.Deployment.AppID == n_.app);
      cursor = row.DeploymentTopology.Pk;
      seen.push_back(row.Deployment.ID);
    }
    // A short page marks the end. When the last full page uses up the rows, one more query is
    // needed to learn that.
    if (page->size() < 2) break;
  }
  // Five running placements and dBare make 6 rows: three full pages, then the empty one that ends
  // the loop.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 2, 0}));
  EXPECT_EQ(seen, running);
  // A cursor past the end gives an empty page.
  auto past = Query.ListAllDeploymentTopologiesByRegion(
      ctx_, RW(), {.RegionID = region, .AfterPk = cursor + 1000, .Limit = 2});
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->empty());

  // Without dBare: pages of 2, 2 and 1.
  ASSERT_FALSE(Query.DeleteDeploymentTopologyByDeploymentRegion(ctx_, RW(), {n_.dBare, region}));
  sizes.clear();
  cursor = 0;
  for (;;) {
    auto page = Query.ListAllDeploymentTopologiesByRegion(
        ctx_, RW(), {.RegionID = region, .AfterPk = cursor, .Limit = 2});
    ASSERT_TRUE(page.ok());
    sizes.push_back(page->size());
    if (page->size() < 2) break;
    // Advanced only after the size check: a page that gets here holds two rows, so back() has an
    // element to return.
    cursor = page->back().DeploymentTopology.Pk;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
}

// Compares two views of the same placements: the region rows they lead to, and the minimum
// replicas stored in the placements themselves.
TEST_F(TopologyTest, RegionsAndMinimumReplicasOfADeployment) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto regions = Query.FindDeploymentRegions(ctx_, RW(), n_.dReady);
  ASSERT_TRUE(regions.ok()) << regions.error().Text();
  std::vector<std::string> ids;
  for (const Region& r : *regions) {
    ids.push_back(r.ID);
    EXPECT_EQ(r.Name, r.ID + "-name");
    EXPECT_EQ(r.Platform, "aws");
    EXPECT_TRUE(r.CanSchedule);
  }
  // Both sides are sorted, so the test does not depend on the order in which the regions are
  // returned.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{n_.us, n_.eu};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  auto mins = Query.FindDeploymentTopologyMinReplicas(ctx_, RW(), n_.dReady);
  ASSERT_TRUE(mins.ok()) << mins.error().Text();
  std::map<std::string, uint32_t> byRegion;
  // Keyed by region, which makes the comparison independent of row order. A map would hide a
  // repeated region, but the row count checked further down would not.
  for (const auto& m : *mins) byRegion[m.RegionID] = m.AutoscalingReplicasMin;
  EXPECT_EQ(byRegion, (std::map<std::string, uint32_t>{{n_.us, 1}, {n_.eu, 2}}));

  // A placement whose region row is missing is left out of the regions, not of the minimums.
  ASSERT_NO_FATAL_FAILURE(
      AddPlacement(n_.dReady, Id("unknown_region"), 4, 4, DeploymentTopologyDesiredStatusRunning));
  regions = Query.FindDeploymentRegions(ctx_, RW(), n_.dReady);
  ASSERT_TRUE(regions.ok());
  EXPECT_EQ(regions->size(), 2u);
  mins = Query.FindDeploymentTopologyMinReplicas(ctx_, RW(), n_.dReady);
  ASSERT_TRUE(mins.ok());
  // us, eu and the unknown region: the minimums are counted without needing a region row.
  EXPECT_EQ(mins->size(), 3u);
  // A deployment without placements gives an empty list, not a not-found error.
  auto none = Query.FindDeploymentRegions(ctx_, RW(), n_.dPending);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(TopologyTest, SumAllocatedResourcesOverRunningPlacements) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Packs the three totals into one vector, so that one comparison covers them. It uses EXPECT
  // because ASSERT cannot stand in a lambda that returns a value; on failure the empty vector
  // matches none of the expected ones.
  auto sum = [&](const std::string& ws) {
    auto r = Query.SumAllocatedResourcesByWorkspaceID(ctx_, RW(), ws);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok()
               ? std::vector<int64_t>{r->TotalCpuMillicores, r->TotalMemoryMib, r->TotalStorageMib}
               : std::vector<int64_t>{};
  };
  // dReady: 500 millicores, 256 MiB, 1024 MiB storage, at most 3 replicas in each of two
  // regions; dBuilding's placement is only "starting" and does not count.
  EXPECT_EQ(sum(n_.ws), (std::vector<int64_t>{3000, 1536, 6144}));
  // The other workspace has its own total, and a storage sum of zero leaves its CPU and memory
  // sums as they are.
  EXPECT_EQ(sum(n_.wsBare), (std::vector<int64_t>{500, 256, 0}));
  // A workspace without placements gives zeros. A bare SQL SUM over no rows would be NULL.
  EXPECT_EQ(sum(Id("empty")), (std::vector<int64_t>{0, 0, 0}));
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the statement succeeded.
  ASSERT_FALSE(Query.UpdateDeploymentTopologyDesiredStatus(
      ctx_, RW(),
      {.DesiredStatus = DeploymentTopologyDesiredStatusStopped,
       .UpdatedAt = int64_t{12},
       .DeploymentID = n_.dReady,
       .RegionID = n_.eu}));
  // Only us still counts: 500 x 3 = 1500, 256 x 3 = 768 and 1024 x 3 = 3072.
  EXPECT_EQ(sum(n_.ws), (std::vector<int64_t>{1500, 768, 3072}));
}

// The steps build on each other: each delete changes which placements the later checks can still
// find, so their order matters.
TEST_F(TopologyTest, ChangesAndDeletesOfPlacements) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto placement = [&](const std::string& d, const std::string& r) {
    return Query.FindDeploymentTopologyByDeploymentAndRegion(ctx_, RW(),
                                                             {.DeploymentID = d, .RegionID = r});
  };
  ASSERT_FALSE(Query.UpdateDeploymentTopologyDesiredStatus(
      ctx_, RW(),
      {.DesiredStatus = DeploymentTopologyDesiredStatusStopping,
       .UpdatedAt = int64_t{12},
       .DeploymentID = n_.dReady,
       .RegionID = n_.us}));
  auto us = placement(n_.dReady, n_.us);
  ASSERT_TRUE(us.ok());
  EXPECT_EQ(us->DeploymentTopology.DesiredStatus, DeploymentTopologyDesiredStatusStopping);
  EXPECT_EQ(us->DeploymentTopology.UpdatedAt, mysql::NullInt64(12));
  // The other region of the same deployment keeps its status, which shows that the update filters
  // on both keys.
  EXPECT_EQ(placement(n_.dReady, n_.eu)->DeploymentTopology.DesiredStatus,
            DeploymentTopologyDesiredStatusRunning);

  // Nothing to change or delete is no error.
  EXPECT_FALSE(Query.UpdateDeploymentTopologyDesiredStatus(
      ctx_, RW(), {DeploymentTopologyDesiredStatusRunning, {}, Id("nobody"), n_.us}));
  EXPECT_FALSE(Query.DeleteDeploymentTopologyByDeploymentRegion(ctx_, RW(), {Id("nobody"), n_.us}));

  // The versioned delete takes only the placement at that version. Only Queries has it.
  const Queries queries;
  // Sets a known version directly, so that 4 is a certain miss and 5 a certain hit in the two
  // deletes below.
  Exec("UPDATE deployment_topology SET version = 5 WHERE deployment_id = ? AND region_id = ?",
       {mysql::Value(n_.dReady), mysql::Value(n_.us)});
  // A version that does not match is no error either. Only reading the placement again tells a
  // miss from a delete.
  ASSERT_FALSE(
      queries.DeleteDeploymentTopologyByDeploymentRegionVersion(ctx_, RW(), {n_.dReady, n_.us, 4}));
  EXPECT_TRUE(placement(n_.dReady, n_.us).ok());
  ASSERT_FALSE(
      queries.DeleteDeploymentTopologyByDeploymentRegionVersion(ctx_, RW(), {n_.dReady, n_.us, 5}));
  EXPECT_TRUE(IsNotFound(placement(n_.dReady, n_.us).error()));

  ASSERT_FALSE(Query.DeleteDeploymentTopologyByDeploymentRegion(ctx_, RW(), {n_.dReady, n_.eu}));
  EXPECT_TRUE(IsNotFound(placement(n_.dReady, n_.eu).error()));

  // By environment: the placements of prod's deployments go, bareEnv's stay.
  ASSERT_NO_FATAL_FAILURE(
      AddPlacement(n_.dReady, n_.eu, 1, 1, DeploymentTopologyDesiredStatusRunning));
  // Both placements of dReady were gone by now, so one was added back just above. Without it the
  // not-found check on dReady would hold even if this delete did nothing.
  ASSERT_FALSE(Query.DeleteDeploymentTopologiesByEnvironmentId(ctx_, RW(), n_.prod));
  EXPECT_TRUE(IsNotFound(placement(n_.dReady, n_.eu).error()));
  EXPECT_TRUE(IsNotFound(placement(n_.dBuilding, n_.us).error()));
  // Also the precondition of the last check: the insert below collides only because this row is
  // still there.
  EXPECT_TRUE(placement(n_.dBare, n_.us).ok());
  // Placing the same deployment twice in one region collides with the table's unique key.
  EXPECT_TRUE(mysql::IsDuplicateKeyError(
      Query.InsertDeploymentTopology(ctx_, RW(),
                                     {.WorkspaceID = n_.wsBare,
                                      .DeploymentID = n_.dBare,
                                      .RegionID = n_.us,
                                      .AutoscalingReplicasMin = 1,
                                      .AutoscalingReplicasMax = 1,
                                      .DesiredStatus = DeploymentTopologyDesiredStatusRunning,
                                      .CreatedAt = 1})));
}

}  // namespace
}  // namespace velto::db
