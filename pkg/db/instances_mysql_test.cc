// The instance statements against the server: refresh, the ordering of exit and crash-loop
// reports, lists and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "pkg/db/dbtest/columns.h"
#include "pkg/db/deployments_seed_test.h"

namespace velto::db {
namespace {

// Checks the statements that create, refresh, report on, list and delete instances, where a row is
// found by its name and region together. Each test seeds deployments first and then reads and
// writes through the same RW handle. The report tests write a container document with its restart
// count and finish time, and compare the stored document with what the ordering rules predict: an
// outdated report succeeds but changes nothing. The broader tests copy rows before a statement and
// compare them afterwards to show that nothing else moved.
class InstancesTest : public DeploymentSeedTest {
 protected:
  // The instance `k8sName` of the deployment in the region, or a failed expectation.
  Instance Get(const std::string& deployment, const std::string& region,
               const std::string& k8sName) {
    // The list covers a deployment and region, so the name is matched here. An instance that has
    // moved to another deployment is therefore not found, which the refresh test relies on.
    auto list = Query.FindInstancesByDeploymentIdAndRegionID(ctx_, RW(), {deployment, region});
    EXPECT_TRUE(list.ok()) << list.error().Text();
    if (list.ok()) {
      for (Instance& i : *list) {
        if (i.K8sName == k8sName) return i;
      }
    }
    // This failure does not stop the test; the caller goes on with a default instance, and its own
    // comparisons will usually fail too.
    ADD_FAILURE() << "no instance " << k8sName;
    return Instance{};
  }
};

TEST_F(InstancesTest, UpsertRefreshesOnlyAddressSizesAndStatus) {
  // A fatal assertion inside Seed only returns from Seed, so the wrapper is what stops the test
  // when seeding fails.
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string name = Id("ready-1");
  Instance before = Get(n_.dReady, n_.us, name);
  // A new row has the table's defaults: no storage, a document with restart count 0.
  EXPECT_EQ(before.StorageMib, 0u);
  EXPECT_EQ(before.ContainerStatus, dbtype::ContainerStatus{});
  // The upsert has no storage field, so the column is set directly. The value 64 differs from the
  // default 0, which tells a kept value from a reset one.
  Exec("UPDATE instances SET storage_mib = 64 WHERE k8s_name = ? AND region_id = ?",
       {mysql::Value(name), mysql::Value(n_.us)});

  // The same name and region again, with every other value changed.
  ASSERT_FALSE(Query.UpsertInstance(ctx_, RW(),
                                    {.ID = Id("other_id"),
                                     .DeploymentID = n_.dBare,
                                     .WorkspaceID = n_.wsBare,
                                     .ProjectID = Id("other_project"),
                                     .AppID = n_.appBare,
                                     .RegionID = n_.us,
                                     .K8sName = name,
                                     .Address = "10.0.0.9:8080",
                                     .CpuMillicores = 1000,
                                     .MemoryMib = 2048,
                                     .Status = InstancesStatusFailed}));
  // Looked up under the old deployment, although the upsert named dBare: finding the row here
  // shows that it did not move.
  Instance after = Get(n_.dReady, n_.us, name);
  // Starting from the old row means that the id, deployment, workspace, project and app must all
  // keep their first values. StorageMib changes because of the direct update above, not because of
  // the upsert.
  Instance want = before;
  want.StorageMib = 64;
  want.Address = "10.0.0.9:8080";
  want.CpuMillicores = 1000;
  want.MemoryMib = 2048;
  want.Status = InstancesStatusFailed;
  EXPECT_TRUE(after == want);
  // The name in the other region is another instance, untouched.
  EXPECT_EQ(Get(n_.dReady, n_.eu, name).Address, name + ".svc:8080");
}

TEST_F(InstancesTest, ListsByDeploymentAndRegion) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Reduces a list to sorted "name@region" strings. The region is needed because ready-1 exists in
  // two regions, and sorting keeps the test independent of the order of the rows.
  auto names = [](const Result<std::vector<Instance>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const Instance& i : *r) out.push_back(i.K8sName + "@" + i.RegionID);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> all{Id("ready-1") + "@" + n_.us, Id("ready-2") + "@" + n_.us,
                               Id("ready-1") + "@" + n_.eu};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names(Query.FindInstancesByDeploymentId(ctx_, RW(), n_.dReady)), all);
  EXPECT_EQ(names(Query.FindInstancesByDeploymentIdAndRegionID(ctx_, RW(), {n_.dReady, n_.eu})),
            (std::vector<std::string>{Id("ready-1") + "@" + n_.eu}));
  // A deployment without instances, or with none in the asked region, gives an empty list and no
  // error.
  EXPECT_TRUE(names(Query.FindInstancesByDeploymentId(ctx_, RW(), n_.dPending)).empty());
  EXPECT_TRUE(
      names(Query.FindInstancesByDeploymentIdAndRegionID(ctx_, RW(), {n_.dBare, n_.eu})).empty());

  // A delete takes the name in one region only.
  ASSERT_FALSE(Query.DeleteInstance(ctx_, RW(), {.K8sName = Id("ready-1"), .RegionID = n_.us}));
  // This literal needs no sorting, since the two names differ before the region part is compared.
  EXPECT_EQ(names(Query.FindInstancesByDeploymentId(ctx_, RW(), n_.dReady)),
            (std::vector<std::string>{Id("ready-1") + "@" + n_.eu, Id("ready-2") + "@" + n_.us}));
  EXPECT_FALSE(Query.DeleteInstance(ctx_, RW(), {.K8sName = Id("ready-1"), .RegionID = n_.us}));
}

// One report of a container's state. An exit carries the restart count and finish time
// both as the document written and as the comparison values.
struct Report {
  enum Kind { kExit, kCrashLoop } kind;
  uint32_t restarts;
  int64_t finishedAt = 0;       // exits only
  bool withTermination = true;  // exits only: false writes a document without it
  // Has no default and comes last, so the positional initialisers below spell out all five fields;
  // leaving it out would silently mean false.
  bool wins;                    // whether the stored document changes
};

// The document an exit report writes; `exitCode` tells apart reports of equal counts and times.
dbtype::ContainerStatus ExitDocument(const Report& r, int32_t exitCode) {
  // Waiting is left unset, so an exit that is accepted also removes the waiting state of an
  // earlier crash loop.
  dbtype::ContainerStatus s;
  s.RestartCount = r.restarts;
  if (r.withTermination) {
    s.LastTerminationState = dbtype::TerminatedState{exitCode, 0, "Error", r.finishedAt};
  }
  return s;
}

TEST_F(InstancesTest, ReportsAreOrderedByTheStoredDocument) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  using R = Report;
  struct Case {
    const char* name;
    std::vector<Report> reports;
  };
  // An exit wins with a higher restart count, or with an equal count if it finished later or no
  // termination is stored. A crash loop wins unless its count is below the stored one, and never
  // raises that count: in "crash loop above keeps the count" the 5 leaves 3 stored, so the exit
  // with count 4 still wins, although its finish time 100 is before 500.
  const Case cases[] = {
      {"first exit of a new instance", {{R::kExit, 0, 100, true, true}}},
      {"first exit after a restart", {{R::kExit, 1, 100, true, true}}},
      {"first crash loop of a new instance", {{R::kCrashLoop, 0, 0, true, true}}},
      {"lower restart count is stale",
       {{R::kExit, 3, 500, true, true}, {R::kExit, 2, 900, true, false}}},
      {"same count, later finish",
       {{R::kExit, 3, 500, true, true}, {R::kExit, 3, 600, true, true}}},
      {"same count, same finish",
       {{R::kExit, 3, 500, true, true}, {R::kExit, 3, 500, true, false}}},
      {"same count, earlier finish",
       {{R::kExit, 3, 500, true, true}, {R::kExit, 3, 400, true, false}}},
      {"same count, stored without termination",
       {{R::kExit, 3, 0, false, true}, {R::kExit, 3, 500, true, true}}},
      {"crash loop below the stored count",
       {{R::kExit, 3, 500, true, true}, {R::kCrashLoop, 2, 0, true, false}}},
      {"crash loop at the stored count",
       {{R::kExit, 3, 500, true, true}, {R::kCrashLoop, 3, 0, true, true}}},
      {"crash loop above keeps the count",
       {{R::kExit, 3, 500, true, true},
        {R::kCrashLoop, 5, 0, true, true},
        {R::kExit, 4, 100, true, true}}},
      {"an exit replaces the waiting state",
       {{R::kCrashLoop, 0, 0, true, true},
        {R::kExit, 1, 700, true, true},
        {R::kCrashLoop, 0, 0, true, false}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance for each case, so no document carries over from the case before.
    const std::string name = Id("rep-" + std::to_string(++n));
    ASSERT_NO_FATAL_FAILURE(AddInstance(n_.dPending, n_.us, name));
    // The default document equals that of a new row, with restart count 0, so the model is right
    // before the first report.
    dbtype::ContainerStatus model;  // what the row should hold
    int32_t exitCode = 0;
    for (const Report& r : c.reports) {
      // Two reports with count 3 and finish time 500 would otherwise write identical documents,
      // and a wrong overwrite would go unnoticed.
      ++exitCode;
      SCOPED_TRACE(testing::Message() << (r.kind == R::kExit ? "exit " : "crash loop ")
                                      << r.restarts << " at " << r.finishedAt);
      Error e;
      if (r.kind == R::kExit) {
        // The statement takes the count twice besides the document, and both must match the count
        // inside it.
        e = Query.RecordInstanceExit(ctx_, RW(),
                                     {.ContainerStatus = ExitDocument(r, exitCode),
                                      .K8sName = name,
                                      .RegionID = n_.us,
                                      .RestartCount = r.restarts,
                                      .RestartCount_2 = r.restarts,
                                      .FinishedAt = r.finishedAt});
      } else {
        e = Query.RecordInstanceCrashLoopBackOff(
            ctx_, RW(), {.K8sName = name, .RegionID = n_.us, .RestartCount = r.restarts});
      }
      // A stale report is no error either; only the stored document tells whether it was applied.
      ASSERT_FALSE(e) << e.Text();
      dbtype::ContainerStatus stored = Get(n_.dPending, n_.us, name).ContainerStatus;
      // An accepted exit replaces the whole document, while an accepted crash loop adds the
      // waiting state and keeps the rest. A losing report leaves the model as it was.
      if (r.wins && r.kind == R::kExit) {
        model = ExitDocument(r, exitCode);
      } else if (r.wins) {
        model.Waiting = dbtype::WaitingState{"CrashLoopBackOff"};
      }
      EXPECT_TRUE(stored == model)
          << "restart count " << stored.RestartCount << ", waiting " << stored.Waiting.has_value();
    }
  }
}

TEST_F(InstancesTest, ADocumentWithoutRestartCountIsNeverChanged) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string name = Id("ready-2");
  // Neither value holds a restart count to compare with, so both reports are dropped, although an
  // exit with count 1 is accepted on a new row. The entries are SQL literals with their quotes,
  // which is why they are joined into the statement text.
  for (const char* stored : {"NULL", "'{}'"}) {
    SCOPED_TRACE(stored);
    Exec(std::string("UPDATE instances SET container_status = ") + stored +
             " WHERE k8s_name = ? AND region_id = ?",
         {mysql::Value(name), mysql::Value(n_.us)});
    ASSERT_FALSE(Query.RecordInstanceExit(
        ctx_, RW(),
        {.ContainerStatus = ExitDocument({Report::kExit, 1, 5, true, true}, 1),
         .K8sName = name,
         .RegionID = n_.us,
         .RestartCount = 1,
         .RestartCount_2 = 1,
         .FinishedAt = 5}));
    ASSERT_FALSE(Query.RecordInstanceCrashLoopBackOff(
        ctx_, RW(), {.K8sName = name, .RegionID = n_.us, .RestartCount = 1}));
    // Reads the column as text, so that NULL and an empty document stay distinguishable. COALESCE
    // turns SQL NULL into a word that a plain string can hold.
    auto raw = RW().QueryRowContext(ctx_,
                                    "SELECT COALESCE(container_status, 'NULL') FROM instances "
                                    "WHERE k8s_name = ? AND region_id = ?",
                                    {mysql::Value(name), mysql::Value(n_.us)});
    std::string text;
    ASSERT_FALSE(raw.Scan(text));
    EXPECT_EQ(text, std::string(stored) == "NULL" ? "NULL" : "{}");
  }
}

// A new instance: each bound field reaches its own column (limits included), the others keep
// the table's defaults.
TEST_F(InstancesTest, UpsertOfANewInstanceBindsEachFieldToItsColumn) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Covers edge values: a name beyond ASCII, an IPv6 address with the highest port, and the two
  // ends of int32. CPU and memory take opposite ends, so exchanging them would show.
  UpsertInstanceParams p{.ID = Id("new_id"),
                         .DeploymentID = n_.dPending,
                         .WorkspaceID = n_.wsBare,
                         .ProjectID = Id("new_project"),
                         .AppID = n_.appBare,
                         .RegionID = n_.eu,
                         .K8sName = Id("new-\xc3\xa9\xf0\x9f\x98\x80"),
                         .Address = "[::1]:65535",
                         .CpuMillicores = std::numeric_limits<int32_t>::max(),
                         .MemoryMib = std::numeric_limits<int32_t>::min(),
                         .Status = InstancesStatusInactive};
  ASSERT_FALSE(Query.UpsertInstance(ctx_, RW(), p));
  Instance got = Get(n_.dPending, n_.eu, p.K8sName);
  int compared = 0;
  EXPECT_EQ(dbtest::MismatchedColumns(p, got, &compared), std::vector<std::string>{});
  // Matches the eleven fields set above; without it, an empty mismatch list could also mean that
  // few or no columns were compared.
  EXPECT_EQ(compared, 11);
  EXPECT_EQ(got.StorageMib, 0u);
  EXPECT_EQ(got.ContainerStatus, dbtype::ContainerStatus{});
}

// Reports and deletes touch one instance, found by name and region: a report changes only
// the container document, and the same name in the other region, a sibling in the same
// region and the instances of other deployments stay as they were.
TEST_F(InstancesTest, ReportsAndDeletesTouchOneRowAndOneColumn) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string name = Id("ready-1");
  // Copies the instances of three deployments, keyed by name and region so that the two ready-1
  // rows do not overwrite each other.
  auto all = [&] {
    std::map<std::string, Instance> out;
    for (const std::string& d : {n_.dReady, n_.dBare, n_.dPending}) {
      auto list = Query.FindInstancesByDeploymentId(ctx_, RW(), d);
      EXPECT_TRUE(list.ok()) << list.error().Text();
      if (!list.ok()) continue;
      for (Instance& i : *list) out[i.K8sName + "@" + i.RegionID] = i;
    }
    return out;
  };
  const std::string target = name + "@" + n_.us;
  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  // Both cases act on the same row, and the exit must come first. The crash loop then applies at
  // the equal count 4, whereas an exit run second would wipe the waiting state expected at the
  // end.
  const Case cases[] = {
      {"exit",
       [&] {
         return Query.RecordInstanceExit(
             ctx_, RW(),
             {.ContainerStatus = ExitDocument({Report::kExit, 4, 10, true, true}, 137),
              .K8sName = name,
              .RegionID = n_.us,
              .RestartCount = 4,
              .RestartCount_2 = 4,
              .FinishedAt = 10});
       }},
      {"crash loop",
       [&] {
         return Query.RecordInstanceCrashLoopBackOff(
             ctx_, RW(), {.K8sName = name, .RegionID = n_.us, .RestartCount = 4});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = all();
    ASSERT_EQ(before.count(target), 1u);
    ASSERT_FALSE(c.run());
    auto after = all();
    // Together with the loop over the old rows, equal sizes rule out an added row.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, row] : before) {
      SCOPED_TRACE(key);
      EXPECT_EQ(dbtest::ChangedColumns(row, after[key]),
                key == target ? std::vector<std::string>{"container_status"}
                              : std::vector<std::string>{});
    }
  }
  // The final document holds the traces of both reports: count and termination from the exit,
  // waiting from the crash loop, which did not disturb the other two.
  dbtype::ContainerStatus stored = Get(n_.dReady, n_.us, name).ContainerStatus;
  EXPECT_EQ(stored.RestartCount, 4u);
  ASSERT_TRUE(stored.LastTerminationState.has_value());
  EXPECT_EQ(stored.LastTerminationState->ExitCode, 137);
  EXPECT_TRUE(stored.Waiting.has_value());

  auto before = all();
  ASSERT_FALSE(Query.DeleteInstance(ctx_, RW(), {.K8sName = name, .RegionID = n_.us}));
  auto after = all();
  // Without the target, the old copy is exactly what the delete should leave behind.
  before.erase(target);
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [key, row] : before) {
    // Must come before the subscript, which would insert a default row for a missing key.
    ASSERT_EQ(after.count(key), 1u) << key;
    EXPECT_TRUE(after[key] == row) << key;
  }
  // Nothing to report on or delete is no error.
  EXPECT_FALSE(Query.RecordInstanceCrashLoopBackOff(
      ctx_, RW(), {.K8sName = name, .RegionID = n_.us, .RestartCount = 9}));
  EXPECT_FALSE(Query.DeleteInstance(ctx_, RW(), {.K8sName = name, .RegionID = n_.us}));
  // The crash-loop report for the deleted instance must not bring a row back into being.
  EXPECT_EQ(all().size(), after.size());
}

}  // namespace
}  // namespace velto::db
