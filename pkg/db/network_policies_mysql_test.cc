// The network-policy, region and cluster statements against the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "pkg/db/db.h"
#include "pkg/db/dbtest/assert_ok.h"
#include "pkg/db/dbtest/database_test.h"
#include "pkg/db/dbtest/test_querier_generated.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/mysqltest/mysqltest.h"

namespace velto::db {
namespace {

// A policy document as a client might write it: spacing, member order, escapes and number
// forms that a JSON normaliser would change.
std::string PolicyDocument(int n) {
  // With n = 1 this yields "n":1.50, whose trailing zero is lost if the number is ever parsed and
  // printed again. The note holds an accented letter twice, once as a six-character JSON escape
  // and once as two raw UTF-8 bytes, so rewriting either form as the other shows up. The result is
  // a pure function of n, which lets a test rebuild the expected text at any time.
  return "{\"spec\": {\"endpointSelector\":{ }, \"ingress\" :[ ]},  "
         "\"apiVersion\":\"cilium.io/v2\","
         "\"n\":" +
         std::to_string(n) + ".50, \"note\":\"caf\\u00e9 \xc3\xa9 <&>\"}";
}

// Runs the network-policy, region and cluster statements through the fixture's database handle,
// writing on RW() and reading on RO(). Ids and region names go through Id(), and the region
// listing is filtered on prefix_, so assertions look only at rows this fixture made. Policy tests
// begin with Seed() and then compare against documents rebuilt from CreatedAt; region and cluster
// tests insert their own rows and need no seed.
class NetworkPoliciesTest : public dbtest::DatabaseTest {
 protected:
  NetworkPoliciesTest() : DatabaseTest("cnp") {}

  // Builds insert parameters in which only the arguments vary; workspace, project and app are the
  // same for each policy. CreatedAt is 100 + n, so a row read back reveals its own n: a CreatedAt
  // of 120 means the stored document must equal PolicyDocument(20). Keep that offset in step with
  // the "CreatedAt - 100" expressions in the tests.
  InsertCiliumNetworkPolicyParams Policy(std::string_view id, std::string_view env,
                                         std::string_view region, std::string_view deployment,
                                         std::string k8sName, int n) {
    return {.ID = Id(id),
            .WorkspaceID = Id("ws"),
            .ProjectID = Id("proj"),
            .AppID = Id("app"),
            .EnvironmentID = Id(env),
            .DeploymentID = Id(deployment),
            .K8sName = std::move(k8sName),
            .K8sNamespace = "ns-" + prefix_,
            .RegionID = Id(region),
            .Policy = PolicyDocument(n),
            .CreatedAt = 100 + n};
  }

  // Five policies in region "r1" (p1..p5; p1 to p3 of deployment d1, the others of d2) and
  // one in region "r2" of deployment d2 with the same environment and name as p1; p6 is in
  // another environment of r1.
  void Seed() {
    // Inserting in ascending order matters, because the paging test expects p1 to p5, then p6,
    // when walking by Pk. Only p1 is named "shared"; the others are "policy-2" to "policy-5".
    for (int i = 1; i <= 5; ++i) {
      VELTO_ASSERT_OK(Query.InsertCiliumNetworkPolicy(
          ctx_, db_->RW(),
          Policy("p" + std::to_string(i), "env", "r1", i <= 3 ? "d1" : "d2",
                 i == 1 ? "shared" : "policy-" + std::to_string(i), i)));
    }
    // Differs from p1 in region while sharing environment and name, so a statement that forgot its
    // region condition would pick up both rows.
    VELTO_ASSERT_OK(Query.InsertCiliumNetworkPolicy(
        ctx_, db_->RW(), Policy("p_r2", "env", "r2", "d2", "shared", 20)));
    // Differs from p1 in environment while sharing region and name, the counterpart of p_r2 for a
    // forgotten environment condition. It goes in last, which puts it at the end of the r1
    // listing.
    VELTO_ASSERT_OK(Query.InsertCiliumNetworkPolicy(
        ctx_, db_->RW(), Policy("p6", "env_other", "r1", "d3", "shared", 6)));
  }

  // Keeps the order of the input, so comparing its result with a literal list also checks the
  // order of the rows unless the caller has sorted them first.
  std::vector<std::string> IdsOf(const std::vector<CiliumNetworkPolicy>& policies) {
    std::vector<std::string> ids;
    for (const auto& p : policies) ids.push_back(p.ID);
    return ids;
  }

  Context ctx_;
};

TEST_F(NetworkPoliciesTest, InsertedPolicyReadsBackWholeAndByteForByte) {
  // A fatal assertion inside Seed() returns only from Seed(); this wrapper is what stops the test
  // from running on with half the rows.
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto byDeployment = Query.FindCiliumNetworkPoliciesByDeploymentID(ctx_, db_->RO(), Id("d1"));
  VELTO_ASSERT_OK(byDeployment);
  // Sorting by Pk puts the rows in insertion order, so the test does not depend on the order in
  // which the statement returns them, and element 0 below is certain to be p1.
  std::sort(byDeployment->begin(), byDeployment->end(),
            [](const auto& a, const auto& b) { return a.Pk < b.Pk; });
  ASSERT_EQ(IdsOf(*byDeployment), (std::vector<std::string>{Id("p1"), Id("p2"), Id("p3")}));
  const CiliumNetworkPolicy& p1 = (*byDeployment)[0];
  EXPECT_EQ(p1.WorkspaceID, Id("ws"));
  EXPECT_EQ(p1.ProjectID, Id("proj"));
  EXPECT_EQ(p1.AppID, Id("app"));
  EXPECT_EQ(p1.EnvironmentID, Id("env"));
  EXPECT_EQ(p1.DeploymentID, Id("d1"));
  EXPECT_EQ(p1.K8sName, "shared");
  EXPECT_EQ(p1.K8sNamespace, "ns-" + prefix_);
  EXPECT_EQ(p1.RegionID, Id("r1"));
  // The comparison is on the raw text, not on parsed JSON, so a change in spacing, member order or
  // escapes fails it.
  EXPECT_EQ(p1.Policy, mysql::RawJSON(PolicyDocument(1)));
  EXPECT_EQ(p1.CreatedAt, 101);
  EXPECT_FALSE(p1.UpdatedAt.Valid);  // the insert leaves it to its default
  for (const auto& p : *byDeployment) {
    // Each row is checked against its own document: CreatedAt 101, 102 and 103 give n = 1, 2 and
    // 3, so documents swapped between rows would be noticed.
    EXPECT_EQ(p.Policy, mysql::RawJSON(PolicyDocument(p.CreatedAt - 100))) << p.ID;
  }
  // A list statement that matches nothing succeeds with an empty list, unlike the single-row
  // lookups, which report ErrNoRows.
  auto none = Query.FindCiliumNetworkPoliciesByDeploymentID(ctx_, db_->RO(), Id("d9"));
  VELTO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // The name is changed on purpose: the insert repeats p1's id under a name no other policy has,
  // so the rejection does not come from a repeated name.
  Error duplicate = Query.InsertCiliumNetworkPolicy(
      ctx_, db_->RW(), Policy("p1", "env", "r1", "d1", "another-name", 1));
  EXPECT_TRUE(mysql::IsDuplicateKeyError(duplicate)) << duplicate.Text();
}

TEST_F(NetworkPoliciesTest, FindOneByEnvironmentRegionAndNameOrByIdAndRegion) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  struct Case {
    const char* name;
    std::string env, region, k8sName;
    std::string want;  // empty: no row
  };
  // The three hits share the name "shared" and differ in environment or region, so each part of
  // the key is needed to choose the right row. In the fourth case the name "policy-2" does exist,
  // but only in r1, so asking for it in r2 must fail.
  const Case byName[] = {
      {"first region", "env", "r1", "shared", "p1"},
      {"same environment and name in another region", "env", "r2", "shared", "p_r2"},
      {"same region and name in another environment", "env_other", "r1", "shared", "p6"},
      {"name unknown in the region", "env", "r2", "policy-2", ""},
      {"names compare byte for byte", "env", "r1", "SHARED", ""},
  };
  for (const Case& c : byName) {
    SCOPED_TRACE(c.name);
    auto found = Query.FindCiliumNetworkPolicyByEnvironmentRegionAndName(
        ctx_, db_->RO(),
        {.EnvironmentID = Id(c.env), .RegionID = Id(c.region), .K8sName = c.k8sName});
    // The error is compared with ErrNoRows directly, so the lookup has to return that very error
    // and not one that merely wraps it.
    if (c.want.empty()) {
      EXPECT_TRUE(found.error() == mysql::ErrNoRows()) << found.error().Text();
      continue;
    }
    VELTO_ASSERT_OK(found);
    EXPECT_EQ(found->ID, Id(c.want));
    EXPECT_EQ(found->RegionID, Id(c.region));
    EXPECT_EQ(found->Policy, mysql::RawJSON(PolicyDocument(found->CreatedAt - 100)));
  }

  auto byId = Query.FindCiliumNetworkPolicyByIDAndRegion(
      ctx_, db_->RO(), {.RegionID = Id("r2"), .CiliumNetworkPolicyID = Id("p_r2")});
  VELTO_ASSERT_OK(byId);
  EXPECT_EQ(byId->ID, Id("p_r2"));
  EXPECT_EQ(byId->DeploymentID, Id("d2"));
  EXPECT_EQ(byId->Policy, mysql::RawJSON(PolicyDocument(20)));
  // The right id in another region is not found.
  auto elsewhere = Query.FindCiliumNetworkPolicyByIDAndRegion(
      ctx_, db_->RO(), {.RegionID = Id("r1"), .CiliumNetworkPolicyID = Id("p_r2")});
  EXPECT_TRUE(elsewhere.error() == mysql::ErrNoRows()) << elsewhere.error().Text();
}

TEST_F(NetworkPoliciesTest, ListAllByRegionInPages) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // The five policies of environment "env" and p6 of another environment are all in r1.
  std::vector<std::string> seen;
  std::vector<size_t> pageSizes;
  uint64_t cursor = 0;
  // The guard bounds the walk at ten pages, so a cursor that failed to advance would end in a
  // failed comparison and not in an endless loop.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = Query.ListAllCiliumNetworkPoliciesByRegion(
        ctx_, db_->RO(), {.RegionID = Id("r1"), .AfterPk = cursor, .Limit = 2});
    VELTO_ASSERT_OK(page);
    pageSizes.push_back(page->size());
    for (const auto& p : *page) {
      // AfterPk is exclusive. Since cursor moves to each row's Pk in turn, this also proves that
      // keys rise strictly within a page and from one page to the next.
      EXPECT_GT(p.Pk, cursor);
      EXPECT_EQ(p.RegionID, Id("r1"));
      EXPECT_EQ(p.Policy, mysql::RawJSON(PolicyDocument(p.CreatedAt - 100)));
      cursor = p.Pk;
      seen.push_back(p.ID);
    }
    // A short page marks the end. A full page cannot, since more rows may follow it.
    if (page->size() < 2) break;
  }
  // Six rows at two per page fill three pages exactly, so the end is discovered only by a fourth,
  // empty page.
  EXPECT_EQ(pageSizes, (std::vector<size_t>{2, 2, 2, 0}));
  EXPECT_EQ(seen,
            (std::vector<std::string>{Id("p1"), Id("p2"), Id("p3"), Id("p4"), Id("p5"), Id("p6")}));

  // Five policies alone: pages of 2, 2 and 1, and nothing past the last.
  VELTO_ASSERT_OK(
      Query.DeleteCiliumNetworkPoliciesByEnvironmentId(ctx_, db_->RW(), Id("env_other")));
  seen.clear();
  pageSizes.clear();
  // The cursor has to return to 0, or the second walk would start after p6 and find nothing.
  cursor = 0;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = Query.ListAllCiliumNetworkPoliciesByRegion(
        ctx_, db_->RO(), {.RegionID = Id("r1"), .AfterPk = cursor, .Limit = 2});
    VELTO_ASSERT_OK(page);
    pageSizes.push_back(page->size());
    for (const auto& p : *page) {
      cursor = p.Pk;
      seen.push_back(p.ID);
    }
    if (page->size() < 2) break;
  }
  // With five rows the third page holds one, which is below the limit, so the walk ends without
  // asking for an empty page.
  EXPECT_EQ(pageSizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(seen, (std::vector<std::string>{Id("p1"), Id("p2"), Id("p3"), Id("p4"), Id("p5")}));
  auto past = Query.ListAllCiliumNetworkPoliciesByRegion(
      ctx_, db_->RO(), {.RegionID = Id("r1"), .AfterPk = cursor, .Limit = 2});
  VELTO_ASSERT_OK(past);
  EXPECT_TRUE(past->empty());
  // The largest unsigned value checks that the cursor is not treated as signed: read as -1, it
  // would match every row of the region, not none.
  auto huge = Query.ListAllCiliumNetworkPoliciesByRegion(
      ctx_, db_->RO(),
      {.RegionID = Id("r1"), .AfterPk = std::numeric_limits<uint64_t>::max(), .Limit = 2});
  VELTO_ASSERT_OK(huge);
  EXPECT_TRUE(huge->empty());
  auto other = Query.ListAllCiliumNetworkPoliciesByRegion(
      ctx_, db_->RO(), {.RegionID = Id("r2"), .AfterPk = 0, .Limit = 100});
  VELTO_ASSERT_OK(other);
  EXPECT_EQ(IdsOf(*other), (std::vector<std::string>{Id("p_r2")}));
}

TEST_F(NetworkPoliciesTest, UpdateByEnvironmentRegionAndNameAndDeleteByEnvironment) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  std::string replaced = "{ \"replaced\" : [1, 2.0, \"x\"] }";
  // The three key parts together select p1 alone. The other seeded rows act as controls, each
  // differing from p1 in at least one of them.
  VELTO_ASSERT_OK(
      Query.UpdateCiliumNetworkPolicyByEnvironmentRegionAndName(ctx_, db_->RW(),
                                                                {.Policy = replaced,
                                                                 .UpdatedAt = 500,
                                                                 .EnvironmentID = Id("env"),
                                                                 .RegionID = Id("r1"),
                                                                 .K8sName = "shared"}));
  // Matching nothing is no error.
  VELTO_ASSERT_OK(
      Query.UpdateCiliumNetworkPolicyByEnvironmentRegionAndName(ctx_, db_->RW(),
                                                                {.Policy = replaced,
                                                                 .UpdatedAt = 501,
                                                                 .EnvironmentID = Id("env"),
                                                                 .RegionID = Id("r3"),
                                                                 .K8sName = "shared"}));

  struct Case {
    const char* id;
    std::string region;
    bool updated;
  };
  // Each control differs from p1 in a single key part: p_r2 in region, p6 in environment, p2 in
  // name. If the update dropped one condition, the matching control would be overwritten.
  const Case cases[] = {
      {"p1", "r1", true}, {"p_r2", "r2", false}, {"p6", "r1", false}, {"p2", "r1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = Query.FindCiliumNetworkPolicyByIDAndRegion(
        ctx_, db_->RO(), {.RegionID = Id(c.region), .CiliumNetworkPolicyID = Id(c.id)});
    VELTO_ASSERT_OK(p);
    if (c.updated) {
      EXPECT_EQ(p->Policy, mysql::RawJSON(replaced));
      EXPECT_EQ(p->UpdatedAt, mysql::NullInt64(500));
      // The update must leave the creation time alone: 101 is still 100 + 1 from the seed.
      EXPECT_EQ(p->CreatedAt, 101);
    } else {
      EXPECT_EQ(p->Policy, mysql::RawJSON(PolicyDocument(p->CreatedAt - 100)));
      EXPECT_FALSE(p->UpdatedAt.Valid);
    }
  }

  // Deleting by environment reaches every region and nothing of other environments.
  VELTO_ASSERT_OK(Query.DeleteCiliumNetworkPoliciesByEnvironmentId(ctx_, db_->RW(), Id("env")));
  for (const char* region : {"r1", "r2"}) {
    auto left = Query.ListAllCiliumNetworkPoliciesByRegion(
        ctx_, db_->RO(), {.RegionID = Id(region), .AfterPk = 0, .Limit = 100});
    VELTO_ASSERT_OK(left);
    // Building a std::string makes this a comparison of text; two const char pointers would be
    // compared by address. Only p6 is left in r1, as it belongs to "env_other", and r2 is empty
    // once p_r2 has gone.
    EXPECT_EQ(IdsOf(*left), region == std::string("r1") ? std::vector<std::string>{Id("p6")}
                                                        : std::vector<std::string>{});
  }
}

TEST_F(NetworkPoliciesTest, UpsertRegionLeavesACollidingRegionAsItWas) {
  VELTO_ASSERT_OK(
      Query.UpsertRegion(ctx_, db_->RW(), {.ID = Id("r"), .Name = Id("name"), .Platform = "aws"}));
  auto stored = Query.FindRegionById(ctx_, db_->RO(), Id("r"));
  VELTO_ASSERT_OK(stored);
  EXPECT_EQ(stored->Name, Id("name"));
  EXPECT_EQ(stored->Platform, "aws");
  EXPECT_TRUE(stored->CanSchedule);  // the column default

  struct Case {
    const char* name;
    UpsertRegionParams params;
  };
  // One case collides on the id alone, the other on platform and name alone, so both ways of
  // meeting the stored row are exercised separately.
  const Case cases[] = {
      {"same id, new name and platform", {.ID = Id("r"), .Name = Id("renamed"), .Platform = "gcp"}},
      {"same platform and name, new id",
       {.ID = Id("r_new"), .Name = Id("name"), .Platform = "aws"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VELTO_ASSERT_OK(Query.UpsertRegion(ctx_, db_->RW(), c.params));
    auto again = Query.FindRegionById(ctx_, db_->RO(), Id("r"));
    VELTO_ASSERT_OK(again);
    // An unchanged Pk shows that the row stayed in place; deleting and inserting it again would
    // have given it a new one.
    EXPECT_EQ(again->Pk, stored->Pk);
    EXPECT_EQ(again->Name, Id("name"));
    EXPECT_EQ(again->Platform, "aws");
  }
  // The second case collided on platform and name, so its new id must not have produced a row.
  EXPECT_TRUE(IsNotFound(Query.FindRegionById(ctx_, db_->RO(), Id("r_new")).error()));

  // The same name on another platform is no collision, so this call does add a row.
  VELTO_ASSERT_OK(Query.UpsertRegion(ctx_, db_->RW(),
                                     {.ID = Id("r_gcp"), .Name = Id("name"), .Platform = "gcp"}));
  auto listed = Query.ListRegions(ctx_, db_->RO());
  VELTO_ASSERT_OK(listed);
  std::vector<std::string> ours;
  for (const ListRegionsRow& r : *listed) {
    // The listing is not limited to this test, so rows whose id lacks the fixture's prefix are
    // ignored.
    if (r.ID.starts_with(prefix_)) ours.push_back(r.ID + " " + r.Name + " " + r.Platform);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{Id("r") + " " + Id("name") + " aws",
                                            Id("r_gcp") + " " + Id("name") + " gcp"}));
}

TEST_F(NetworkPoliciesTest, FindRegionByIdOrByPlatformAndName) {
  // CanSchedule is set to false here because an upserted region reads true by default; the later
  // check on r1 therefore proves that the column itself is read.
  VELTO_ASSERT_OK(dbtest::Query.TestInsertRegion(
      ctx_, db_->RW(),
      {.ID = Id("r1"), .Name = Id("eu"), .Platform = "aws", .CanSchedule = false}));
  VELTO_ASSERT_OK(dbtest::Query.TestInsertRegion(
      ctx_, db_->RW(), {.ID = Id("r2"), .Name = Id("eu"), .Platform = "gcp", .CanSchedule = true}));
  struct Case {
    std::string platform, name, want;  // want empty: no row
  };
  // Name and platform are each tried with a partner that does not fit: "azure" with a known name,
  // and a known platform with "us". Matching on one half only would return a row.
  const Case cases[] = {
      {"aws", Id("eu"), Id("r1")},
      {"gcp", Id("eu"), Id("r2")},
      {"azure", Id("eu"), ""},
      {"aws", Id("us"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.name);
    auto r = Query.FindRegionByPlatformAndName(ctx_, db_->RO(),
                                               {.Platform = c.platform, .Name = c.name});
    if (c.want.empty()) {
      EXPECT_TRUE(r.error() == mysql::ErrNoRows()) << r.error().Text();
      continue;
    }
    VELTO_ASSERT_OK(r);
    EXPECT_EQ(r->ID, c.want);
    EXPECT_EQ(r->Platform, c.platform);
  }
  auto byId = Query.FindRegionById(ctx_, db_->RO(), Id("r1"));
  VELTO_ASSERT_OK(byId);
  EXPECT_EQ(byId->Name, Id("eu"));
  EXPECT_FALSE(byId->CanSchedule);
  EXPECT_TRUE(IsNotFound(Query.FindRegionById(ctx_, db_->RO(), Id("r3")).error()));
}

TEST_F(NetworkPoliciesTest, UpsertClusterKeepsTheFirstRegion) {
  // Heartbeats are unsigned: one above the largest signed value must survive.
  const uint64_t late = (uint64_t{1} << 63) + 5;
  struct Step {
    std::string region;
    uint64_t heartbeat;
    std::string wantRegion;
  };
  // The region varies while the heartbeat goes up, past the signed range and back down. After the
  // second step the row holds heartbeat 200 but still region r1, so a conflict updates only the
  // heartbeat. The third value is 9223372036854775813, six above the signed maximum.
  const Step steps[] = {
      {Id("r1"), 100, Id("r1")},
      {Id("r2"), 200, Id("r1")},
      {Id("r1"), late, Id("r1")},
      {Id("r2"), 50, Id("r1")},  // an older heartbeat is written as it comes
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.heartbeat);
    VELTO_ASSERT_OK(Query.UpsertCluster(
        ctx_, db_->RW(), {.ID = Id("c"), .RegionID = s.region, .LastHeartbeatAt = s.heartbeat}));
    auto cluster = dbtest::Query.TestSelectCluster(ctx_, db_->RO(), Id("c"));
    VELTO_ASSERT_OK(cluster);
    EXPECT_EQ(cluster->RegionID, s.wantRegion);
    EXPECT_EQ(cluster->LastHeartbeatAt, s.heartbeat);
  }
  // Another cluster is a row of its own.
  VELTO_ASSERT_OK(Query.UpsertCluster(
      ctx_, db_->RW(), {.ID = Id("c2"), .RegionID = Id("r2"), .LastHeartbeatAt = 7}));
  auto other = dbtest::Query.TestSelectCluster(ctx_, db_->RO(), Id("c2"));
  VELTO_ASSERT_OK(other);
  EXPECT_EQ(other->RegionID, Id("r2"));
  auto first = dbtest::Query.TestSelectCluster(ctx_, db_->RO(), Id("c"));
  VELTO_ASSERT_OK(first);
  // The value 50 comes from the last step, so inserting c2 with heartbeat 7 has not touched the
  // first cluster.
  EXPECT_EQ(first->LastHeartbeatAt, 50u);
}

}  // namespace
}  // namespace velto::db
