// Frontline routes and sentinels against the real server.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/dbtest/columns.h"
#include "pkg/db/dbtest/database_test.h"
#include "pkg/db/dbtest/test_querier_generated.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::db {
namespace {

// Runs the generated route and sentinel queries against a MySQL server, one test per group of
// queries. The fixture builds parameter structs with fixed defaults, inserts them, and reads
// sentinels back. Ids go through Id(), which puts prefix_ and "_" before a short name, so rows of
// tests that share the tables stay apart and a short name can be recovered by cutting
// prefix_.size() + 1 characters. Expected values in the tests lean on the defaults set here, so
// changing one means changing those assertions too.
class RoutingQueriesTest : public dbtest::DatabaseTest {
 protected:
  RoutingQueriesTest() : DatabaseTest("rt") {}

  // Project, app and deployment are the same for every route built here, so tests tell routes
  // apart by name, sticky, time and environment. An empty env means Id("env"); a non-empty one is
  // used as it stands, so callers pass a full id such as Id("env_other").
  InsertFrontlineRouteParams Route(const std::string& name, FrontlineRoutesSticky sticky,
                                   int64_t createdAt, const std::string& env = "") {
    return {.ID = Id(name),
            .ProjectID = Id("project"),
            .AppID = Id("app"),
            .DeploymentID = Id("dep"),
            .EnvironmentID = env.empty() ? Id("env") : env,
            .FullyQualifiedDomainName = Host(name),
            .Sticky = sticky,
            .CreatedAt = createdAt,
            .UpdatedAt = std::nullopt};
  }
  // A failed ASSERT returns from this helper and not from the calling test, which goes on to its
  // next statement with the failure recorded.
  void InsertRoute(const InsertFrontlineRouteParams& p) {
    Error err = Query.InsertFrontlineRoute(ctx_, RW(), p);
    ASSERT_FALSE(err) << err.Text();
  }

  // The region is stored as given, so callers wrap it in Id() themselves. K8sName carries the
  // prefix because that column is unique, while K8sAddress is built from the bare name. Inside
  // this class the method's name hides the row type, which is why the type is written db::Sentinel
  // throughout.
  InsertSentinelParams Sentinel(const std::string& name, const std::string& region) {
    return {.ID = Id(name),
            .WorkspaceID = Id("ws"),
            .EnvironmentID = Id("env"),
            .ProjectID = Id("project"),
            .K8sAddress = name + ".svc.cluster.local",
            .K8sName = Id(name) + "-k8s",
            .RegionID = region,
            .Image = "sentinel:1",
            .DesiredReplicas = 2,
            .CpuMillicores = 250,
            .MemoryMib = 128,
            .CreatedAt = 9};
  }
  void InsertSentinel(const InsertSentinelParams& p) {
    Error err = Query.InsertSentinel(ctx_, RW(), p);
    ASSERT_FALSE(err) << err.Text();
  }
  // ASSERT macros need a void function, so a failed lookup is recorded with EXPECT and a
  // default-constructed row is returned. The caller's field checks then usually fail as well; the
  // message naming the id is the one to read first.
  db::Sentinel SentinelById(const std::string& id) {
    auto r = Query.FindSentinelByID(ctx_, RW(), id);
    EXPECT_TRUE(r.ok()) << id << ": " << r.error().Text();
    return r.ok() ? *r : db::Sentinel{};
  }

  Context ctx_;
};

// ---- Frontline routes --------------------------------------------------------------------------

TEST_F(RoutingQueriesTest, InsertAndFindRouteByName) {
  InsertFrontlineRouteParams p = Route("api", FrontlineRoutesStickyLive, 3);
  // Route() leaves this NULL; setting it shows that a non-null time makes the round trip.
  p.UpdatedAt = 4;
  InsertRoute(p);
  auto got = Query.FindFrontlineRouteByFQDN(ctx_, RW(), Host("api"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The key is not among the insert parameters; the table assigns it.
  EXPECT_GT(got->Pk, 0u);
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->ProjectID, p.ProjectID);
  EXPECT_EQ(got->AppID, p.AppID);
  EXPECT_EQ(got->DeploymentID, p.DeploymentID);
  EXPECT_EQ(got->EnvironmentID, p.EnvironmentID);
  EXPECT_EQ(got->FullyQualifiedDomainName, Host("api"));
  EXPECT_EQ(got->Sticky, FrontlineRoutesStickyLive);
  EXPECT_EQ(got->CreatedAt, 3);
  EXPECT_EQ(got->UpdatedAt, mysql::NullInt64(4));
  EXPECT_TRUE(Query.FindFrontlineRouteByFQDN(ctx_, RW(), Host("none")).error() ==
              mysql::ErrNoRows());

  // No update branch: a second route for the same name, or with the same id, is refused.
  InsertFrontlineRouteParams sameName = Route("other", FrontlineRoutesStickyNone, 5);
  // The id, Id("other"), is new, so the refusal can come from the name alone.
  sameName.FullyQualifiedDomainName = Host("api");
  EXPECT_TRUE(mysql::IsDuplicateKeyError(Query.InsertFrontlineRoute(ctx_, RW(), sameName)));
  InsertFrontlineRouteParams sameId = Route("api", FrontlineRoutesStickyNone, 5);
  // The reverse case: a free host name with the id of the first route.
  sameId.FullyQualifiedDomainName = Host("api2");
  EXPECT_TRUE(mysql::IsDuplicateKeyError(Query.InsertFrontlineRoute(ctx_, RW(), sameId)));
}

// Both queries must give the same rows for the same filter, so one table of cases drives the two.
TEST_F(RoutingQueriesTest, PromotionAndRollbackCandidatesBySticky) {
  // Created out of insertion order, to see the ordering by created_at.
  InsertRoute(Route("env", FrontlineRoutesStickyEnvironment, 30));
  // By time the routes of this environment run dep 5, live 10, branch 20, env 30, which differs
  // from the order of insertion. A result in insertion order would therefore start with "env" and
  // fail the three-value case.
  InsertRoute(Route("live", FrontlineRoutesStickyLive, 10));
  InsertRoute(Route("branch", FrontlineRoutesStickyBranch, 20));
  // No case asks for this sticky value. As the oldest route of its environment it would come first
  // in a result if the sticky filter were dropped.
  InsertRoute(Route("dep", FrontlineRoutesStickyDeployment, 5));
  // A live route with the earliest time but in another environment: it would head the "live"
  // results if the environment filter were dropped.
  InsertRoute(Route("elsewhere", FrontlineRoutesStickyLive, 1, Id("env_other")));

  using L = std::vector<FrontlineRoutesSticky>;
  struct Case {
    const char* name;
    L sticky;
    // The IN list the statement must contain once the slice has been expanded, one placeholder per
    // value.
    std::string marker;
    std::vector<std::string> want;  // route names, in order
  };
  // MySQL rejects an empty IN (), so no values must become IN (NULL), which is true for no row. A
  // repeated value gets two placeholders but still returns its route once, since IN tests
  // membership and does not join.
  const Case cases[] = {
      {"no values", {}, "IN (NULL)", {}},
      {"one value", {FrontlineRoutesStickyLive}, "IN (?)", {"live"}},
      {"three values",
       {FrontlineRoutesStickyEnvironment, FrontlineRoutesStickyLive, FrontlineRoutesStickyBranch},
       "IN (?,?,?)",
       {"live", "branch", "env"}},
      {"a value twice",
       {FrontlineRoutesStickyLive, FrontlineRoutesStickyLive},
       "IN (?,?)",
       {"live"}},
      {"a value no route has", {FrontlineRoutesStickyNone}, "IN (?)", {}},
  };
  // Turns rows into short names for comparison with want, checking the other columns on the way.
  // The auto parameter lets it take the rows of either query.
  auto ids = [&](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      EXPECT_EQ(r.EnvironmentID, Id("env"));
      EXPECT_EQ(r.ProjectID, Id("project"));
      EXPECT_EQ(r.DeploymentID, Id("dep"));
      // The host is rebuilt from the short name in the id, so a row that mixed the columns of two
      // routes would be caught.
      EXPECT_EQ(r.FullyQualifiedDomainName, Host(r.ID.substr(prefix_.size() + 1)));
      out.push_back(r.ID.substr(prefix_.size() + 1));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the recorder's life before the rollback query runs, so its span count
      // concerns the promotion query alone.
      tracingtest::Recorder recorder;
      auto got = Query.FindFrontlineRouteForPromotion(
          ctx_, RW(), {.EnvironmentID = Id("env"), .Sticky = c.sticky});
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(ids(*got), c.want);
      auto spans = recorder.Ended();
      // Fatal, because spans[0] is read next and must exist.
      ASSERT_EQ(spans.size(), 1u);
      std::string sent = std::get<std::string>(spans[0].Attr("query")->value());
      // Matches from the environment condition through to ORDER BY, line breaks and indentation
      // included. This shows that the list was expanded in the right place and nothing follows it,
      // but it also means that reformatting the SQL breaks the test.
      EXPECT_NE(sent.find("    environment_id = ?\n  AND sticky " + c.marker + "\nORDER BY"),
                std::string::npos)
          << sent;
    }
    // The SQL text is not looked at here, just the rows and their order.
    auto rollback = Query.FindFrontlineRoutesForRollback(
        ctx_, RW(), {.EnvironmentID = Id("env"), .Sticky = c.sticky});
    ASSERT_TRUE(rollback.ok()) << rollback.error().Text();
    EXPECT_EQ(ids(*rollback), c.want);
  }
}

// Routes a and b share an environment and a deployment, and c sits in another environment. Each
// step changes some of them and then checks one that must have stayed.
TEST_F(RoutingQueriesTest, ReassignAndDeleteRoutes) {
  InsertRoute(Route("a", FrontlineRoutesStickyLive, 1));
  InsertRoute(Route("b", FrontlineRoutesStickyLive, 2));
  InsertRoute(Route("c", FrontlineRoutesStickyLive, 3, Id("env_other")));

  ASSERT_FALSE(Query.ReassignFrontlineRoute(
      ctx_, RW(), {.DeploymentID = Id("dep2"), .UpdatedAt = 50, .ID = Id("a")}));
  auto a = Query.FindFrontlineRouteByFQDN(ctx_, RW(), Host("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->DeploymentID, Id("dep2"));
  EXPECT_EQ(a->UpdatedAt, mysql::NullInt64(50));
  // b started on the same deployment as a, so its unchanged value shows that the update goes by
  // route id and not by deployment.
  auto b = Query.FindFrontlineRouteByFQDN(ctx_, RW(), Host("b"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->DeploymentID, Id("dep"));

  ASSERT_FALSE(Query.DeleteFrontlineRouteByFQDN(ctx_, RW(), Host("a")));
  EXPECT_TRUE(IsNotFound(Query.FindFrontlineRouteByFQDN(ctx_, RW(), Host("a")).error()));
  // a is already gone, so this call has b left to remove; c must survive it.
  ASSERT_FALSE(Query.DeleteFrontlineRoutesByEnvironmentId(ctx_, RW(), Id("env")));
  EXPECT_TRUE(IsNotFound(Query.FindFrontlineRouteByFQDN(ctx_, RW(), Host("b")).error()));
  EXPECT_TRUE(Query.FindFrontlineRouteByFQDN(ctx_, RW(), Host("c")).ok());

  // Nothing to change or delete is no error.
  struct NoRow {
    const char* name;
    Error err;
  };
  // The calls run here, in order, while the array is being filled; the loop below just reads the
  // stored errors. They depend on the deletions above: host a and environment env no longer have
  // rows.
  const NoRow noRows[] = {
      {"reassign", Query.ReassignFrontlineRoute(
                       ctx_, RW(), {.DeploymentID = "d", .UpdatedAt = 1, .ID = Id("missing")})},
      {"delete by name", Query.DeleteFrontlineRouteByFQDN(ctx_, RW(), Host("a"))},
      {"delete by environment", Query.DeleteFrontlineRoutesByEnvironmentId(ctx_, RW(), Id("env"))},
  };
  for (const NoRow& n : noRows) EXPECT_FALSE(n.err) << n.name << ": " << n.err.Text();
}

// ---- Sentinels ---------------------------------------------------------------------------------

TEST_F(RoutingQueriesTest, InsertAndFindSentinels) {
  InsertSentinel(Sentinel("s", Id("region")));
  db::Sentinel s = SentinelById(Id("s"));
  EXPECT_EQ(s.WorkspaceID, Id("ws"));
  EXPECT_EQ(s.ProjectID, Id("project"));
  EXPECT_EQ(s.EnvironmentID, Id("env"));
  EXPECT_EQ(s.K8sName, Id("s") + "-k8s");
  EXPECT_EQ(s.K8sAddress, "s.svc.cluster.local");
  EXPECT_EQ(s.RegionID, Id("region"));
  EXPECT_EQ(s.Image, "sentinel:1");
  EXPECT_EQ(s.DesiredReplicas, 2);
  EXPECT_EQ(s.CpuMillicores, 250);
  EXPECT_EQ(s.MemoryMib, 128);
  EXPECT_EQ(s.CreatedAt, 9);
  // What the insert leaves to the table.
  EXPECT_EQ(s.RunningImage, "");
  EXPECT_EQ(s.DesiredState, SentinelsDesiredStateRunning);
  EXPECT_EQ(s.Health, SentinelsHealthUnknown);
  EXPECT_EQ(s.AvailableReplicas, 0);
  EXPECT_EQ(s.DeployStatus, SentinelsDeployStatusIdle);
  // The update time stays NULL until a later write sets it.
  EXPECT_FALSE(s.UpdatedAt.Valid);

  // This lookup goes by cluster name, not id, and returns a narrower row in which the configured
  // image appears as DesiredImage.
  auto ctxRow = Query.FindSentinelDeployContextByK8sName(ctx_, RW(), Id("s") + "-k8s");
  ASSERT_TRUE(ctxRow.ok()) << ctxRow.error().Text();
  EXPECT_EQ(ctxRow->ID, Id("s"));
  EXPECT_EQ(ctxRow->DeployStatus, SentinelsDeployStatusIdle);
  EXPECT_EQ(ctxRow->DesiredImage, "sentinel:1");
  EXPECT_EQ(ctxRow->RunningImage, "");
  EXPECT_EQ(ctxRow->DesiredReplicas, 2);

  EXPECT_TRUE(IsNotFound(Query.FindSentinelByID(ctx_, RW(), Id("none")).error()));
  EXPECT_TRUE(IsNotFound(Query.FindSentinelDeployContextByK8sName(ctx_, RW(), Id("none")).error()));

  // The cluster name is unique across regions, and so is the id.
  InsertSentinelParams sameName = Sentinel("s2", Id("region_other"));
  // Id and region both differ from those of the first sentinel, so the shared cluster name is the
  // sole cause of the refusal.
  sameName.K8sName = s.K8sName;
  EXPECT_TRUE(mysql::IsDuplicateKeyError(Query.InsertSentinel(ctx_, RW(), sameName)));
  EXPECT_TRUE(mysql::IsDuplicateKeyError(
      Query.InsertSentinel(ctx_, RW(), Sentinel("s", Id("region_other")))));
}

// Paging by key: each call asks for rows of one region after a given pk, up to a limit, and the
// caller passes the last pk it saw.
TEST_F(RoutingQueriesTest, SentinelsOfARegionPagedByPk) {
  std::string region = Id("region");
  for (const char* n : {"a", "b", "c", "d", "e"}) InsertSentinel(Sentinel(n, region));
  // Inserted last, so without the region filter it would follow e and make the third page two rows
  // long.
  InsertSentinel(Sentinel("x", Id("region_other")));

  // On failure this records the error and returns an empty page, which the walk treats as the end,
  // so a broken query cannot loop forever.
  auto page = [&](uint64_t after, int32_t limit) {
    auto r = Query.ListAllSentinelsByRegion(ctx_, RW(),
                                            {.RegionID = region, .AfterPk = after, .Limit = limit});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<db::Sentinel>{};
  };

  // A walk in pages of two: 2, 2, 1, each row once, in pk order.
  std::vector<std::string> walked;
  std::vector<size_t> sizes;
  // Assigned keys are above 0, so a cursor of 0 starts before the first row. lastPk outlives the
  // loop because the cases below need it.
  uint64_t cursor = 0, lastPk = 0;
  // With five rows and a limit of 2, the walk reads a and b, then c and d, then e. The third page
  // is short and ends it. A row count divisible by 2 would take one more, empty, page.
  for (;;) {
    auto rows = page(cursor, 2);
    sizes.push_back(rows.size());
    for (const db::Sentinel& s : rows) {
      // The cursor moves once per page, so this compares with the last row of the page before;
      // order within a page is checked through walked.
      EXPECT_GT(s.Pk, cursor);
      EXPECT_EQ(s.RegionID, region);
      walked.push_back(s.ID);
      lastPk = s.Pk;
    }
    // Must come before back(), which is undefined on an empty vector.
    if (rows.size() < 2) break;
    cursor = rows.back().Pk;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(walked, (std::vector<std::string>{Id("a"), Id("b"), Id("c"), Id("d"), Id("e")}));

  struct Case {
    const char* name;
    std::string region;
    uint64_t after;
    int32_t limit;
  };
  // Each case has one reason to be empty. The cursor at lastPk shows that the bound is exclusive,
  // and UINT64_MAX that the largest unsigned value can be bound. The limit of 10 in the other
  // cases keeps the limit from being the cause.
  const Case empty[] = {
      {"limit 0", region, 0, 0},
      {"cursor at the last pk", region, lastPk, 10},
      {"cursor past the end", region, UINT64_MAX, 10},
      {"region without sentinels", Id("region_none"), 0, 10},
  };
  for (const Case& c : empty) {
    auto r = Query.ListAllSentinelsByRegion(
        ctx_, RW(), {.RegionID = c.region, .AfterPk = c.after, .Limit = c.limit});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r->empty()) << c.name;
  }
}

// The ids go in as c, a, b, e, so a sorted result must come from the query and not from the order
// of insertion.
TEST_F(RoutingQueriesTest, RunningSentinelsPagedById) {
  // Across regions; only those meant to run.
  InsertSentinel(Sentinel("c", Id("r1")));
  InsertSentinel(Sentinel("a", Id("r2")));
  InsertSentinel(Sentinel("b", Id("r1")));
  InsertSentinel(Sentinel("e", Id("r2")));
  // InsertSentinel leaves the desired state to the table, so standby rows need the test-only
  // insert. Their ids fall between c and e and after e, so a missing state filter would show up
  // both inside the walk and at its end.
  for (const char* n : {"d", "f"}) {  // on standby
    InsertSentinelParams p = Sentinel(n, Id("r1"));
    auto r = dbtest::Query.TestInsertSentinel(ctx_, RW(),
                                              {.ID = p.ID,
                                               .WorkspaceID = p.WorkspaceID,
                                               .ProjectID = p.ProjectID,
                                               .EnvironmentID = p.EnvironmentID,
                                               .K8sName = p.K8sName,
                                               .K8sAddress = p.K8sAddress,
                                               .RegionID = p.RegionID,
                                               .Image = "standby:1",
                                               .RunningImage = "",
                                               .DesiredState = SentinelsDesiredStateStandby,
                                               .Health = SentinelsHealthPaused,
                                               .DesiredReplicas = 0,
                                               .AvailableReplicas = 0,
                                               .DeployStatus = SentinelsDeployStatusIdle,
                                               .CpuMillicores = 1,
                                               .MemoryMib = 1,
                                               .CreatedAt = 1,
                                               .UpdatedAt = std::nullopt});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // Other tests share the table: start just before this test's ids (all begin with the
  // prefix and "_") and stop at the first id that is not this test's.
  std::vector<std::string> walked;
  // The bare prefix with its separator sorts before any longer id that begins with it, so the
  // first page opens with a.
  std::string cursor = prefix_ + "_";
  bool done = false;
  // In pages of two this reads a and b, then c and e. The next page holds either rows of other
  // tests, where the prefix check stops, or fewer than two rows, where the size check stops.
  while (!done) {
    auto r = Query.ListRunningSentinelIDsAndImages(ctx_, RW(), {.AfterID = cursor, .Limit = 2});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    for (const ListRunningSentinelIDsAndImagesRow& row : *r) {
      // Checked before the prefix, so it covers another test's row as well.
      EXPECT_GT(row.ID, cursor);
      if (!row.ID.starts_with(prefix_ + "_")) {
        done = true;
        break;
      }
      // Joins the short id, the image and the short region, so a single comparison covers the
      // three columns, for example "a sentinel:1 r2".
      walked.push_back(row.ID.substr(prefix_.size() + 1) + " " + row.Image + " " +
                       row.RegionID.substr(prefix_.size() + 1));
    }
    if (r->size() < 2) done = true;
    // An empty page has no last row; the cursor then stays put, and the size check has already
    // ended the loop.
    if (!r->empty()) cursor = r->back().ID;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a sentinel:1 r2", "b sentinel:1 r1",
                                              "c sentinel:1 r1", "e sentinel:1 r2"}));

  // The same cursor yielded rows above, so the empty result is due to the limit of 0.
  auto none =
      Query.ListRunningSentinelIDsAndImages(ctx_, RW(), {.AfterID = prefix_ + "_", .Limit = 0});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Past every id there can be: the greatest code point.
  auto past = Query.ListRunningSentinelIDsAndImages(ctx_, RW(),
                                                    {.AfterID = "\xf4\x8f\xbf\xbf", .Limit = 10});
  ASSERT_TRUE(past.ok()) << past.error().Text();
  EXPECT_TRUE(past->empty());
}

// The conditional update works as a compare-and-set: its result is the number of rows changed,
// which tells a caller whether it was the one to move the status.
TEST_F(RoutingQueriesTest, DeployStatusFlipsOnlyOutOfProgressing) {
  InsertSentinel(Sentinel("s", Id("region")));
  // A query error becomes -1, which matches neither of the counts expected below, 0 and 1.
  auto flip = [&](const std::string& id, SentinelsDeployStatus to, int64_t at) {
    auto r = Query.FlipSentinelDeployStatusIfProgressing(
        ctx_, RW(), {.DeployStatus = to, .UpdatedAt = at, .ID = id});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : -1;
  };

  // Idle: not progressing, nothing changes.
  EXPECT_EQ(flip(Id("s"), SentinelsDeployStatusReady, 1), 0);
  EXPECT_EQ(SentinelById(Id("s")).DeployStatus, SentinelsDeployStatusIdle);

  // A new sentinel is idle, so the unconditional update is what brings it into the state that flip
  // requires.
  ASSERT_FALSE(Query.UpdateSentinelDeployStatus(
      ctx_, RW(),
      {.DeployStatus = SentinelsDeployStatusProgressing, .UpdatedAt = 2, .ID = Id("s")}));
  EXPECT_EQ(SentinelById(Id("s")).DeployStatus, SentinelsDeployStatusProgressing);

  // The first writer moves it; the same call again and a rival find it moved.
  EXPECT_EQ(flip(Id("s"), SentinelsDeployStatusReady, 3), 1);
  EXPECT_EQ(flip(Id("s"), SentinelsDeployStatusReady, 4), 0);
  EXPECT_EQ(flip(Id("s"), SentinelsDeployStatusFailed, 5), 0);
  db::Sentinel s = SentinelById(Id("s"));
  EXPECT_EQ(s.DeployStatus, SentinelsDeployStatusReady);
  // The time is still that of the winning call; the losing calls at 4 and 5 wrote neither status
  // nor time.
  EXPECT_EQ(s.UpdatedAt, mysql::NullInt64(3));

  // A missing row also gives 0, so the count does not tell an absent sentinel from one that is not
  // progressing.
  EXPECT_EQ(flip(Id("absent"), SentinelsDeployStatusReady, 6), 0);

  // The unconditional form moves it whatever it was.
  ASSERT_FALSE(Query.UpdateSentinelDeployStatus(
      ctx_, RW(), {.DeployStatus = SentinelsDeployStatusFailed, .UpdatedAt = 7, .ID = Id("s")}));
  s = SentinelById(Id("s"));
  EXPECT_EQ(s.DeployStatus, SentinelsDeployStatusFailed);
  EXPECT_EQ(s.UpdatedAt, mysql::NullInt64(7));
}

// s and t share an environment and u has the same region but another environment. t shows that
// updates stay on one row, and u that the final delete goes by environment.
TEST_F(RoutingQueriesTest, SentinelConfigObservedStateAndDelete) {
  InsertSentinel(Sentinel("s", Id("region")));
  InsertSentinel(Sentinel("t", Id("region")));
  InsertSentinelParams elsewhere = Sentinel("u", Id("region"));
  elsewhere.EnvironmentID = Id("env_other");
  InsertSentinel(elsewhere);
  // The observed-state updates and the deploy context find their row by cluster name, whereas the
  // config update uses the id.
  std::string k8s = Id("s") + "-k8s";

  ASSERT_FALSE(Query.UpdateSentinelConfig(ctx_, RW(),
                                          {.Image = "sentinel:2",
                                           .CpuMillicores = 500,
                                           .MemoryMib = 256,
                                           .DesiredReplicas = 3,
                                           .DeployStatus = SentinelsDeployStatusProgressing,
                                           .UpdatedAt = 10,
                                           .ID = Id("s")}));
  db::Sentinel s = SentinelById(Id("s"));
  EXPECT_EQ(s.Image, "sentinel:2");
  EXPECT_EQ(s.CpuMillicores, 500);
  EXPECT_EQ(s.MemoryMib, 256);
  EXPECT_EQ(s.DesiredReplicas, 3);
  EXPECT_EQ(s.DeployStatus, SentinelsDeployStatusProgressing);
  EXPECT_EQ(s.UpdatedAt, mysql::NullInt64(10));
  EXPECT_EQ(SentinelById(Id("t")).Image, "sentinel:1");

  ASSERT_FALSE(Query.UpdateSentinelObservedState(ctx_, RW(),
                                                 {.AvailableReplicas = 3,
                                                  .Health = SentinelsHealthHealthy,
                                                  .RunningImage = "sentinel:2",
                                                  .UpdatedAt = 20,
                                                  .K8sName = k8s}));
  auto context = Query.FindSentinelDeployContextByK8sName(ctx_, RW(), k8s);
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->RunningImage, "sentinel:2");
  EXPECT_EQ(context->DesiredImage, "sentinel:2");
  EXPECT_EQ(context->DesiredReplicas, 3);
  // The running image and the desired one now agree, yet the status is still progressing:
  // reporting the observed state does not complete a deploy.
  EXPECT_EQ(context->DeployStatus, SentinelsDeployStatusProgressing);
  s = SentinelById(Id("s"));
  EXPECT_EQ(s.AvailableReplicas, 3);
  EXPECT_EQ(s.Health, SentinelsHealthHealthy);
  EXPECT_EQ(s.UpdatedAt, mysql::NullInt64(20));

  // Only through Queries: Querier does not declare it.
  ASSERT_FALSE(
      Queries{}.UpdateSentinelAvailableReplicasAndHealth(ctx_, RW(),
                                                         {.AvailableReplicas = 1,
                                                          .Health = SentinelsHealthUnhealthy,
                                                          .UpdatedAt = 30,
                                                          .K8sName = k8s}));
  s = SentinelById(Id("s"));
  EXPECT_EQ(s.AvailableReplicas, 1);
  EXPECT_EQ(s.Health, SentinelsHealthUnhealthy);
  // This narrower update has no image parameter, so the value from the earlier report must remain.
  EXPECT_EQ(s.RunningImage, "sentinel:2");
  EXPECT_EQ(s.UpdatedAt, mysql::NullInt64(30));
  // t keeps the health it was inserted with, so neither update by cluster name reached it.
  EXPECT_EQ(SentinelById(Id("t")).Health, SentinelsHealthUnknown);

  // Nothing to change is no error.
  struct NoRow {
    const char* name;
    Error err;
  };
  // As the array is filled the calls run against ids, names and an environment that have no rows,
  // so s, t and u are left as they were for the delete below.
  const NoRow noRows[] = {
      {"config", Query.UpdateSentinelConfig(ctx_, RW(),
                                            {.Image = "i",
                                             .CpuMillicores = 1,
                                             .MemoryMib = 1,
                                             .DesiredReplicas = 1,
                                             .DeployStatus = SentinelsDeployStatusIdle,
                                             .UpdatedAt = 1,
                                             .ID = Id("missing")})},
      {"deploy status",
       Query.UpdateSentinelDeployStatus(
           ctx_, RW(),
           {.DeployStatus = SentinelsDeployStatusIdle, .UpdatedAt = 1, .ID = Id("missing")})},
      {"observed state", Query.UpdateSentinelObservedState(ctx_, RW(),
                                                           {.AvailableReplicas = 1,
                                                            .Health = SentinelsHealthHealthy,
                                                            .RunningImage = "i",
                                                            .UpdatedAt = 1,
                                                            .K8sName = Id("missing")})},
      {"replicas and health",
       Queries{}.UpdateSentinelAvailableReplicasAndHealth(ctx_, RW(),
                                                          {.AvailableReplicas = 1,
                                                           .Health = SentinelsHealthHealthy,
                                                           .UpdatedAt = 1,
                                                           .K8sName = Id("missing")})},
      {"delete", Query.DeleteSentinelsByEnvironmentId(ctx_, RW(), Id("env_none"))},
  };
  for (const NoRow& n : noRows) EXPECT_FALSE(n.err) << n.name << ": " << n.err.Text();

  // Kept for last because it removes both s and t, which the checks above still read.
  ASSERT_FALSE(Query.DeleteSentinelsByEnvironmentId(ctx_, RW(), Id("env")));
  EXPECT_TRUE(IsNotFound(Query.FindSentinelByID(ctx_, RW(), Id("s")).error()));
  EXPECT_TRUE(IsNotFound(Query.FindSentinelByID(ctx_, RW(), Id("t")).error()));
  // Were u gone, the lookup would record a failure and return an empty row.
  EXPECT_EQ(SentinelById(Id("u")).EnvironmentID, Id("env_other"));
}

// Each sentinel update changes its own columns of its one row (found by id or by cluster
// name), whatever the row held; the limits of the integer columns are stored as bound.
TEST_F(RoutingQueriesTest, SentinelUpdatesChangeOnlyTheirColumnsOfOneRow) {
  InsertSentinel(Sentinel("s", Id("region")));
  InsertSentinel(Sentinel("t", Id("region")));
  // A full copy of the row, compared as a whole at the end, so a stray write to any compared
  // column of t is noticed.
  const db::Sentinel neighbour = SentinelById(Id("t"));
  const std::string id = Id("s"), k8s = Id("s") + "-k8s";
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  using Cols = std::vector<std::string>;
  struct Case {
    const char* name;
    // Deferred, unlike a stored result, because the loop has to read the row before the update
    // runs.
    std::function<Error()> update;
    Cols changed;
  };
  // The cases share one row and depend on their order. The first sets the status to progressing,
  // without which the flip in the second would change nothing; later ones are written so that each
  // listed column really gets a new value.
  const Case cases[] = {
      {"config at the limits",
       [&] {
         // The image ends in a character of four UTF-8 bytes, which MySQL keeps intact only with
         // utf8mb4. The integers take both ends of the 32-bit range and the time the top of the
         // 64-bit one.
         return Query.UpdateSentinelConfig(ctx_, RW(),
                                           {.Image = "sentinel:\xf0\x9f\x98\x80",
                                            .CpuMillicores = kMax,
                                            .MemoryMib = kMin,
                                            .DesiredReplicas = kMax,
                                            .DeployStatus = SentinelsDeployStatusProgressing,
                                            .UpdatedAt = std::numeric_limits<int64_t>::max(),
                                            .ID = id});
       },
       Cols{"image", "desired_replicas", "deploy_status", "cpu_millicores", "memory_mib",
            "updated_at"}},
      {"flip out of progressing",
       [&] {
         // The count is dropped here and just the error kept; a flip that matched no row would
         // show up as an empty list of changed columns.
         return Query
             .FlipSentinelDeployStatusIfProgressing(
                 ctx_, RW(), {.DeployStatus = SentinelsDeployStatusReady, .UpdatedAt = 2, .ID = id})
             .error();
       },
       Cols{"deploy_status", "updated_at"}},
      {"observed state",
       [&] {
         // The running image is already empty from the insert, so writing "" changes nothing and
         // the column is missing from the expected list.
         return Query.UpdateSentinelObservedState(ctx_, RW(),
                                                  {.AvailableReplicas = kMin,
                                                   .Health = SentinelsHealthHealthy,
                                                   .RunningImage = "",
                                                   .UpdatedAt = 3,
                                                   .K8sName = k8s});
       },
       Cols{"health", "available_replicas", "updated_at"}},
      {"replicas and health",
       [&] {
         // Moves the replicas from the minimum back to 0 and the health from healthy to paused, so
         // both columns differ from what the case before left.
         return Queries{}.UpdateSentinelAvailableReplicasAndHealth(ctx_, RW(),
                                                                   {.AvailableReplicas = 0,
                                                                    .Health = SentinelsHealthPaused,
                                                                    .UpdatedAt = 4,
                                                                    .K8sName = k8s});
       },
       Cols{"health", "available_replicas", "updated_at"}},
      {"deploy status, time back to NULL",
       [&] {
         // An empty UpdatedAt is bound as NULL and replaces the 4 of the previous case.
         return Query.UpdateSentinelDeployStatus(
             ctx_, RW(), {.DeployStatus = SentinelsDeployStatusFailed, .UpdatedAt = {}, .ID = id});
       },
       Cols{"deploy_status", "updated_at"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Sentinel before = SentinelById(id);
    Error err = c.update();
    ASSERT_FALSE(err) << err.Text();
    db::Sentinel after = SentinelById(id);
    // Compared as vectors, so the names must be listed in the order ChangedColumns reports them. A
    // column written by mistake fails this just as a missed one does.
    EXPECT_EQ(dbtest::ChangedColumns(before, after), c.changed);
  }
  // The end state adds up the cases: image, CPU, memory and desired replicas still come from the
  // first, available replicas from the fourth, and the NULL time from the last.
  db::Sentinel s = SentinelById(id);
  EXPECT_EQ(s.Image, "sentinel:\xf0\x9f\x98\x80");
  EXPECT_EQ(s.CpuMillicores, kMax);
  EXPECT_EQ(s.MemoryMib, kMin);
  EXPECT_EQ(s.DesiredReplicas, kMax);
  EXPECT_EQ(s.AvailableReplicas, 0);
  EXPECT_EQ(s.RunningImage, "") << "the empty text is a value, not NULL";
  EXPECT_FALSE(s.UpdatedAt.Valid);
  EXPECT_TRUE(SentinelById(Id("t")) == neighbour);
}

}  // namespace
}  // namespace velto::db
