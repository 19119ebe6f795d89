// The deployment statements and those of their steps and change log, against the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "pkg/db/bind.h"
#include "pkg/db/deployments_seed_test.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::db {
namespace {

using DeploymentsTest = DeploymentSeedTest;

// Takes its argument by value, so the caller's vector keeps its order. Used where a test compares
// sets of ids and does not care about the order of rows.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Inserts one deployment, reads it back by its Kubernetes name, and compares it field by field
// with the parameters that were bound, matching the two records by column tag.
TEST_F(DeploymentsTest, InsertLeavesDefaultsAndFindsByK8sName) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  InsertDeploymentParams p = NewDeployment(Id("fresh"), 4000);
  // These fields are set on top of what NewDeployment fills in, and each is checked again by name
  // further down.
  p.Healthcheck = {dbtype::Healthcheck{"GET", "/healthz", 10, 2, 3, 0}, true};
  p.PrNumber = int64_t{42};
  p.DeploymentTrigger = DeploymentsTriggerRollback;
  // One more than the creation time of 4000, so an exchange of the two timestamps would show.
  p.UpdatedAt = int64_t{4001};
  ASSERT_NO_FATAL_FAILURE(AddDeployment(p));

  auto got = Query.FindDeploymentByK8sName(ctx_, RW(), p.K8sName);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Every bound field reaches its own column (the values of the seed's deployment differ
  // from field to field, so a binding out of order shows).
  std::map<std::string, mysql::Value> bound;
  // Turns each parameter into the value the statement would bind and stores it under its column
  // tag. The vector is new for each field, so element 0 belongs to that field.
  InsertDeploymentParams::VisitFields(p, [&](std::string_view tag, const auto& f) {
    std::vector<mysql::Value> v;
    ASSERT_FALSE(internal::Append(v, f));
    // The insert's parameter and the row's column carry different tags for the trigger. Without
    // this renaming the column would find no partner below and go uncompared.
    bound[tag == "deployment_trigger" ? "trigger" : std::string(tag)] = v.at(0);
  });
  int compared = 0;
  Deployment::VisitFields(*got, [&](std::string_view tag, const auto& f) {
    auto it = bound.find(std::string(tag));
    // Columns that the insert does not bind have no entry here and are left to the checks on
    // defaults below.
    if (it == bound.end()) return;
    std::vector<mysql::Value> v;
    ASSERT_FALSE(internal::Append(v, f));
    mysql::Value want = it->second;
    // A blob and a text are different alternatives of a value even when their bytes agree. Both
    // sides are reduced to the plain data, so only the content is compared.
    if (auto* blob = std::get_if<mysql::Blob>(&want.get())) want = mysql::Value(blob->data);
    mysql::Value have = v.at(0);
    if (auto* blob = std::get_if<mysql::Blob>(&have.get())) have = mysql::Value(blob->data);
    EXPECT_TRUE(have == want) << tag;
    ++compared;
  });
  // A tag without a partner is skipped silently above. The count makes such a gap fail the test,
  // and it has to change when the insert binds more or fewer columns.
  EXPECT_EQ(compared, 30);
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->Command, p.Command);
  EXPECT_EQ(got->EncryptedEnvironmentVariables, p.EncryptedEnvironmentVariables);
  EXPECT_EQ(got->Healthcheck, p.Healthcheck);
  EXPECT_EQ(got->Trigger, DeploymentsTriggerRollback);
  EXPECT_EQ(got->PrNumber, mysql::NullInt64(42));
  EXPECT_EQ(got->UpdatedAt, mysql::NullInt64(4001));
  // The columns the insert does not name keep the table's defaults.
  EXPECT_FALSE(got->Image.Valid);
  EXPECT_FALSE(got->BuildID.Valid);
  EXPECT_EQ(got->DesiredState, DeploymentsDesiredStateRunning);
  EXPECT_FALSE(got->GithubDeploymentID.Valid);
  EXPECT_FALSE(got->InvocationID.Valid);
  // Reading by Kubernetes name and reading through Find must give the same record in every column.
  EXPECT_TRUE(*got == Find(p.ID));

  // No conflict clause: the same id again is the server's duplicate-key error.
  Error dup = Query.InsertDeployment(ctx_, RW(), p);
  EXPECT_TRUE(mysql::IsDuplicateKeyError(dup)) << dup.Text();
  EXPECT_TRUE(IsNotFound(Query.FindDeploymentByK8sName(ctx_, RW(), Id("nobody")).error()));
}

// The columns whose values differ between two rows of deployments.
std::vector<std::string> ChangedColumns(const Deployment& a, const Deployment& b) {
  // Flattens both rows with the same visitor, so index i stands for the same column in tags, va
  // and vb. This holds as long as each field appends exactly one value.
  std::vector<mysql::Value> va, vb;
  std::vector<std::string> tags;
  Deployment::VisitFields(a, [&](std::string_view tag, const auto& f) {
    internal::Append(va, f).Ignore();
    tags.emplace_back(tag);
  });
  // Visits the second row for its values only; the tags are already known from the first.
  Deployment::VisitFields(
      b, [&](std::string_view, const auto& f) { internal::Append(vb, f).Ignore(); });
  std::vector<std::string> out;
  for (size_t i = 0; i < tags.size(); ++i) {
    // NULL and the empty text have to count as different here: the case that sets the image from
    // empty back to NULL expects that column in the result.
    if (!(va[i] == vb[i])) out.push_back(tags[i]);
  }
  // The names come out in the order of the record's fields, so an expected list has to be written
  // in that order too.
  return out;
}

// Runs each update on the same row and compares the whole row before and after, so a statement
// that also touches another column fails even if its own column is right.
TEST_F(DeploymentsTest, SingleColumnUpdatesChangeOneColumnOfOneRow) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string& id = n_.dBuilding;
  using Cols = std::vector<std::string>;
  struct Case {
    const char* name;
    // Receives the timestamp from the loop, so each case writes a different updated_at.
    std::function<Error(mysql::NullInt64 at)> update;
    // Listed in the order of the record's fields, because ChangedColumns reports them that way.
    Cols changed;  // besides updated_at
    std::function<void(const Deployment&)> check;
  };
  const std::vector<Case> cases = {
      {"build id",
       [&](auto at) {
         // The parameters are given by position: first the new value, then the timestamp, then the
         // id of the row.
         return Query.UpdateDeploymentBuildID(ctx_, RW(), {std::string("b_1"), at, id});
       },
       Cols{"build_id"},
       [](const Deployment& d) { EXPECT_EQ(d.BuildID, mysql::NullString("b_1")); }},
      {"desired state",
       [&](auto at) {
         return Query.UpdateDeploymentDesiredState(ctx_, RW(),
                                                   {DeploymentsDesiredStateArchived, at, id});
       },
       Cols{"desired_state"},
       [](const Deployment& d) { EXPECT_EQ(d.DesiredState, DeploymentsDesiredStateArchived); }},
      {"fork repository",
       [&](auto at) {
         return Query.UpdateDeploymentForkRepository(ctx_, RW(), {std::string("fork/api"), at, id});
       },
       Cols{"fork_repository_full_name"},
       [](const Deployment& d) {
         EXPECT_EQ(d.ForkRepositoryFullName, mysql::NullString("fork/api"));
       }},
      {"github deployment id",
       [&](auto at) {
         return Query.UpdateDeploymentGithubDeploymentId(ctx_, RW(), {int64_t{77}, at, id});
       },
       Cols{"github_deployment_id"},
       [](const Deployment& d) { EXPECT_EQ(d.GithubDeploymentID, mysql::NullInt64(77)); }},
      {"image",
       [&](auto at) {
         // The three image cases depend on their order: NULL or another value becomes "img:1",
         // then the empty text, then NULL. Each step has to differ from the one before to show up
         // as a change.
         return Query.UpdateDeploymentImage(ctx_, RW(), {std::string("img:1"), at, id});
       },
       Cols{"image"}, [](const Deployment& d) { EXPECT_EQ(d.Image, mysql::NullString("img:1")); }},
      {"image to the empty text",
       [&](auto at) {
         // An empty std::string is bound as an empty text that is present, unlike the {} of the
         // next case.
         return Query.UpdateDeploymentImage(ctx_, RW(), {std::string(), at, id});
       },
       Cols{"image"}, [](const Deployment& d) { EXPECT_EQ(d.Image, mysql::NullString("")); }},
      {"image back to NULL",
       [&](auto at) {
         // The empty braces make a NULL, which must clear the column and not store an empty text.
         return Query.UpdateDeploymentImage(ctx_, RW(), {{}, at, id});
       },
       Cols{"image"}, [](const Deployment& d) { EXPECT_FALSE(d.Image.Valid); }},
      {"invocation id",
       [&](auto at) {
         return Query.UpdateDeploymentInvocationID(ctx_, RW(), {std::string("inv_1"), at, id});
       },
       Cols{"invocation_id"},
       [](const Deployment& d) { EXPECT_EQ(d.InvocationID, mysql::NullString("inv_1")); }},
      {"status",
       [&](auto at) {
         return Query.UpdateDeploymentStatus(ctx_, RW(), {DeploymentsStatusNetwork, at, id});
       },
       Cols{"status"}, [](const Deployment& d) { EXPECT_EQ(d.Status, DeploymentsStatusNetwork); }},
      {"git metadata",
       [&](auto at) {
         // The two {} write NULL to the commit message and the avatar address. Both columns are
         // expected among the changes, so the row must hold a value in them beforehand.
         return Query.UpdateDeploymentGitMetadata(ctx_, RW(),
                                                  {std::string("fedcba"),
                                                   std::string("feature/x"),
                                                   {},
                                                   std::string("hubot"),
                                                   {},
                                                   int64_t{123},
                                                   at,
                                                   id});
       },
       Cols{"git_commit_sha", "git_branch", "git_commit_message", "git_commit_author_handle",
            "git_commit_author_avatar_url", "git_commit_timestamp"},
       [](const Deployment& d) {
         EXPECT_EQ(d.GitCommitSha, mysql::NullString("fedcba"));
         EXPECT_EQ(d.GitBranch, mysql::NullString("feature/x"));
         EXPECT_FALSE(d.GitCommitMessage.Valid);
         EXPECT_EQ(d.GitCommitAuthorHandle, mysql::NullString("hubot"));
         EXPECT_FALSE(d.GitCommitAuthorAvatarUrl.Valid);
         EXPECT_EQ(d.GitCommitTimestamp, mysql::NullInt64(123));
       }},
  };
  // Taken before the first update and compared after the last, so a missing or wrong id filter in
  // any of the cases would show on this row.
  const Deployment neighbour = Find(n_.dPending);
  int64_t at = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment before = Find(id);
    // The increment comes first: the first case writes 5001, the second 5002. As the value is new
    // each time, updated_at differs in every comparison.
    ASSERT_FALSE(c.update(++at));
    Deployment after = Find(id);
    c.check(after);
    EXPECT_EQ(after.UpdatedAt, mysql::NullInt64(at));
    Cols want = c.changed;
    // Appended last because updated_at comes after the other changed columns in the record.
    want.push_back("updated_at");
    EXPECT_EQ(ChangedColumns(before, after), want);
  }
  EXPECT_TRUE(Find(n_.dPending) == neighbour);
  // A missing id changes nothing and is no error.
  EXPECT_FALSE(
      Query.UpdateDeploymentStatus(ctx_, RW(), {DeploymentsStatusFailed, at, Id("nobody")}));
}

// The number of affected rows is what tells a caller whether its swap won. A lost swap is no
// error: it reports 0 and leaves the row as it was.
TEST_F(DeploymentsTest, CompareAndSwapCountsTheRowItChanged) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  struct Case {
    const char* name;
    std::string id;
    DeploymentsStatus expected;
    int64_t affected;
    // Empty when there is no row whose status could be read.
    std::string after;
  };
  // The cases run in order on shared rows. The second repeats the first call exactly and gets 0,
  // because the first has already moved the status from building to deploying.
  const Case cases[] = {
      {"expected status matches", n_.dBuilding, DeploymentsStatusBuilding, 1, "deploying"},
      {"status moved on", n_.dBuilding, DeploymentsStatusBuilding, 0, "deploying"},
      {"other expected status", n_.dPending, DeploymentsStatusReady, 0, "pending"},
      {"no such deployment", Id("nobody"), DeploymentsStatusPending, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Query.CompareAndSwapDeploymentStatus(ctx_, RW(),
                                                  {.NewStatus = DeploymentsStatusDeploying,
                                                   .UpdatedAt = int64_t{9},
                                                   .ID = c.id,
                                                   .ExpectedStatus = c.expected});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->RowsAffected, c.affected);
    // Skips the unknown id, for which there is no stored status to compare.
    if (!c.after.empty()) {
      EXPECT_EQ(StatusOf(c.id), c.after);
    }
  }
  // 9 was written by the swap that succeeded. dPending took part in a lost swap and still has no
  // update time, so a miss does not even touch the timestamp.
  EXPECT_EQ(Find(n_.dBuilding).UpdatedAt, mysql::NullInt64(9));
  EXPECT_FALSE(Find(n_.dPending).UpdatedAt.Valid);
}

// Passed as the list of statuses to keep in the first two cases of the test below.
const std::vector<DeploymentsStatus> kTerminal = {
    DeploymentsStatusReady,   DeploymentsStatusFailed,    DeploymentsStatusSkipped,
    DeploymentsStatusStopped, DeploymentsStatusCancelled, DeploymentsStatusSuperseded};

// The statement writes the new status only if the stored one is not in the list it is given. Each
// case therefore ends either in its stored status or in "finalizing".
TEST_F(DeploymentsTest, UpdateStatusIfActiveKeepsListedStatuses) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Ties the list above to IsTerminal: an entry that the predicate does not accept fails here,
  // before the cases rely on it.
  for (const auto& s : kTerminal) EXPECT_TRUE(s.IsTerminal()) << s.str();
  struct Case {
    const char* name;
    DeploymentsStatus stored;
    std::vector<DeploymentsStatus> list;
    std::string after;
  };
  // Lists of none, one, three and six entries cover the expansion of the placeholders. In the case
  // with three statuses that include the stored one, it stands in the middle, so all of the list
  // has to arrive.
  const Case cases[] = {
      {"failed with the six terminal statuses", DeploymentsStatusFailed, kTerminal, "failed"},
      {"building with the six terminal statuses", DeploymentsStatusBuilding, kTerminal,
       "finalizing"},
      {"building, empty list: NOT IN (NULL) is never true",
       DeploymentsStatusBuilding,
       {},
       "building"},
      {"building, one listed status",
       DeploymentsStatusBuilding,
       {DeploymentsStatusBuilding},
       "building"},
      {"building, one other status",
       DeploymentsStatusBuilding,
       {DeploymentsStatusFailed},
       "finalizing"},
      {"building, three statuses with it",
       DeploymentsStatusBuilding,
       {DeploymentsStatusFailed, DeploymentsStatusBuilding, DeploymentsStatusReady},
       "building"},
      {"building, three statuses without it",
       DeploymentsStatusBuilding,
       {DeploymentsStatusFailed, DeploymentsStatusDeploying, DeploymentsStatusReady},
       "finalizing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the row into the case's starting status with the unconditional update. Otherwise a
    // "finalizing" left by one case would be the starting point of the next.
    ASSERT_FALSE(Query.UpdateDeploymentStatus(ctx_, RW(), {c.stored, {}, n_.dBuilding}));
    ASSERT_FALSE(Query.UpdateDeploymentStatusIfActive(ctx_, RW(),
                                                      {.Status = DeploymentsStatusFinalizing,
                                                       .UpdatedAt = int64_t{6},
                                                       .ID = n_.dBuilding,
                                                       .TerminalStatuses = c.list}));
    EXPECT_EQ(StatusOf(n_.dBuilding), c.after);
  }
}

// Checks the expansion of the id list twice: in the statement text recorded by the span, and in
// the rows that changed.
TEST_F(DeploymentsTest, UpdateStatusBatchExpandsItsList) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // The part of the text that is the same for every list length. Each case adds only its WHERE
  // line.
  const std::string kHead =
      "-- name: UpdateDeploymentStatusBatch :exec\nUPDATE deployments\nSET status = ?, updated_at "
      "= ?\n";
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string where;
    std::vector<std::string> cancelled;  // ids of the seed in "cancelled" afterwards
  };
  // The expected ids accumulate, since nothing is reset between cases: dPending, cancelled by the
  // second case, is still in the list of the third. The unknown id gets a placeholder of its own
  // but changes no row.
  const Case cases[] = {
      {"no ids", {}, "WHERE id IN (NULL)\n", {}},
      {"one id", {n_.dPending}, "WHERE id IN (?)\n", {n_.dPending}},
      {"three ids, one unknown",
       {n_.dBuilding, n_.dBare, Id("nobody")},
       "WHERE id IN (?,?,?)\n",
       {n_.dPending, n_.dBuilding, n_.dBare}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew in each round and before the statement, so that it holds the span of this
    // update alone.
    tracingtest::Recorder recorder;
    ASSERT_FALSE(Query.UpdateDeploymentStatusBatch(
        ctx_, RW(), {.Status = DeploymentsStatusCancelled, .UpdatedAt = int64_t{8}, .Ids = c.ids}));
    // Read before the StatusOf calls below, so that only the update is counted.
    auto spans = recorder.Ended();
    ASSERT_EQ(spans.size(), 1u);
    // The span shows the text sent: the name line first, the list expanded.
    EXPECT_EQ(std::get<std::string>(spans[0].Attr("query")->value()), kHead + c.where);
    std::vector<std::string> cancelled;
    for (const std::string& id : {n_.dReady, n_.dBuilding, n_.dPending, n_.dBare}) {
      if (StatusOf(id) == "cancelled") cancelled.push_back(id);
    }
    // The loop collects ids in its own order, the cases list them in another, so both are sorted.
    EXPECT_EQ(Sorted(cancelled), Sorted(c.cancelled));
  }
  // dBare belongs to another environment than the other ids. The batch goes by id alone and
  // reaches it all the same.
  EXPECT_EQ(Find(n_.dBare).UpdatedAt, mysql::NullInt64(8));
}

// The query filters by environment and by a list of statuses. The ids are compared as sets, and
// each row's invocation id is checked along the way.
TEST_F(DeploymentsTest, ListProgressingByEnvironment) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  ASSERT_FALSE(
      Query.UpdateDeploymentInvocationID(ctx_, RW(), {std::string("inv_b"), {}, n_.dBuilding}));
  // Reports a failed query through EXPECT and then returns an empty list, because ASSERT cannot be
  // used in a lambda that returns a value.
  auto list = [&](std::vector<DeploymentsStatus> statuses) {
    auto r = Query.ListProgressingDeploymentsByEnvironmentId(
        ctx_, RW(), {.EnvironmentID = n_.prod, .ProgressingStatuses = statuses});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& row : *r) {
        ids.push_back(row.ID);
        // The invocation id was set on dBuilding alone, so it has to be NULL in any other row.
        EXPECT_EQ(row.InvocationID.Valid, row.ID == n_.dBuilding);
      }
    }
    return Sorted(ids);
  };
  // An empty list of statuses selects nothing; it does not mean "any status".
  EXPECT_TRUE(list({}).empty());
  EXPECT_EQ(list({DeploymentsStatusBuilding}), (std::vector<std::string>{n_.dBuilding}));
  // Three statuses are asked for but only two deployments match, as none in this environment is
  // deploying.
  EXPECT_EQ(list({DeploymentsStatusBuilding, DeploymentsStatusPending, DeploymentsStatusDeploying}),
            Sorted({n_.dBuilding, n_.dPending}));
  // Another environment's deployments never appear.
  auto other = Query.ListProgressingDeploymentsByEnvironmentId(
      ctx_, RW(), {.EnvironmentID = n_.preview, .ProgressingStatuses = {DeploymentsStatusPending}});
  ASSERT_TRUE(other.ok());
  // dPending has the requested status but lives in prod, so the environment filter has to keep it
  // out.
  EXPECT_TRUE(other->empty());
}

// A deployment is stopped only when it has no instances left and its desired state is not
// "running". The test changes one condition at a time; standby and archived both permit the stop.
TEST_F(DeploymentsTest, StopIfNoInstances) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Returns nothing, so ASSERT is allowed here, but a failure leaves only the lambda and the test
  // goes on. A refused stop is no error, hence the status checks after the calls.
  auto stop = [&](const std::string& id) {
    ASSERT_FALSE(
        Query.StopDeploymentIfNoInstances(ctx_, RW(), {.UpdatedAt = int64_t{70}, .ID = id}));
  };
  auto desire = [&](const std::string& id, const DeploymentsDesiredState& s) {
    ASSERT_FALSE(Query.UpdateDeploymentDesiredState(ctx_, RW(), {s, {}, id}));
  };
  // Standby with instances in two regions: nothing changes until both regions are emptied.
  desire(n_.dReady, DeploymentsDesiredStateStandby);
  stop(n_.dReady);
  EXPECT_EQ(StatusOf(n_.dReady), "ready");
  // Empties one region of two. The next stop must still be refused because of the instance in eu.
  ASSERT_FALSE(
      Query.DeleteDeploymentInstances(ctx_, RW(), {.DeploymentID = n_.dReady, .RegionID = n_.us}));
  stop(n_.dReady);
  EXPECT_EQ(StatusOf(n_.dReady), "ready");
  // Confirms that exactly the eu instance is left, so the refusal above has the intended cause.
  auto left = Query.FindInstancesByDeploymentId(ctx_, RW(), n_.dReady);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at(0).RegionID, n_.eu);
  ASSERT_FALSE(
      Query.DeleteDeploymentInstances(ctx_, RW(), {.DeploymentID = n_.dReady, .RegionID = n_.eu}));
  stop(n_.dReady);
  EXPECT_EQ(StatusOf(n_.dReady), "stopped");
  // 70 is the timestamp passed to the stop, so it was this statement that wrote the row.
  EXPECT_EQ(Find(n_.dReady).UpdatedAt, mysql::NullInt64(70));

  // Without instances, the desired state decides.
  stop(n_.dPending);  // desired "running"
  // dPending has no instances, but its desired state is still "running", and that alone prevents
  // the stop.
  EXPECT_EQ(StatusOf(n_.dPending), "pending");
  desire(n_.dPending, DeploymentsDesiredStateArchived);
  stop(n_.dPending);
  EXPECT_EQ(StatusOf(n_.dPending), "stopped");
  stop(Id("nobody"));  // no row, no error
}

// Follows two questions about one branch of an app and environment: is there a newer active
// deployment, and which older ones are still waiting? The creation times decide: dReady 1000,
// dBuilding and the twin 2000, noBranch 2500, dPending 3000.
TEST_F(DeploymentsTest, DeduplicationOfOneBranch) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Two more deployments of app/prod: one without a branch, one on "main" in the very
  // millisecond of dBuilding.
  auto noBranch = NewDeployment(Id("d_nobranch"), 2500);
  // Stores NULL, not an empty text, as the branch.
  noBranch.GitBranch = {};
  auto twin = NewDeployment(Id("d_twin"), 2000);
  ASSERT_NO_FATAL_FAILURE(AddDeployment(noBranch));
  ASSERT_NO_FATAL_FAILURE(AddDeployment(twin));

  // The branch and the creation time are passed in and not read from the row with this id, so a
  // test can also ask on behalf of a deployment that does not exist.
  auto hasNewer = [&](const std::string& id, mysql::NullString branch, int64_t createdAt) {
    auto r = Query.HasNewerActiveDeployment(ctx_, RW(),
                                            {.AppID = n_.app,
                                             .EnvironmentID = n_.prod,
                                             .GitBranch = branch,
                                             .CreatedAt = createdAt,
                                             .DeploymentID = id});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() && *r;
  };
  // Keeps the order of the rows, unlike the sorted helpers of other tests, because the order is
  // part of what is checked.
  auto older = [&](const std::string& id, mysql::NullString branch, int64_t createdAt) {
    auto r = Query.ListOlderActiveDeploymentsForDedup(ctx_, RW(),
                                                      {.AppID = n_.app,
                                                       .EnvironmentID = n_.prod,
                                                       .GitBranch = branch,
                                                       .CreatedAt = createdAt,
                                                       .DeploymentID = id});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& row : *r) ids.push_back(row.ID);
    }
    return ids;
  };
  const mysql::NullString main("main");

  // dBuilding (2000): dPending (3000, pending) is newer and active; the twin of the same
  // millisecond is neither newer nor older.
  EXPECT_TRUE(hasNewer(n_.dBuilding, main, 2000));
  // Three deployments on main are older than 3000, but dReady is ready and dBuilding is building.
  // Only the twin is still pending.
  EXPECT_EQ(older(n_.dPending, main, 3000), (std::vector<std::string>{twin.ID}));
  // The comparison is strict: the twin's 2000 is not below 2000. dReady at 1000 is older but
  // already ready, so the list is empty.
  EXPECT_TRUE(older(n_.dBuilding, main, 2000).empty());
  EXPECT_TRUE(older(twin.ID, main, 2000).empty());
  // Oldest first, pending and awaiting approval only.
  ASSERT_FALSE(Query.UpdateDeploymentStatus(ctx_, RW(),
                                            {DeploymentsStatusAwaitingApproval, {}, n_.dBuilding}));
  // With a time of 9000 every listed row counts as older. dBuilding is included now that it awaits
  // approval, and it is expected before the twin, although both were created at 2000.
  EXPECT_EQ(older(Id("later"), main, 9000),
            (std::vector<std::string>{n_.dBuilding, twin.ID, n_.dPending}));

  // A younger "ready" deployment counts as newer and active; a failed one does not.
  ASSERT_FALSE(Query.UpdateDeploymentStatus(ctx_, RW(), {DeploymentsStatusReady, {}, n_.dPending}));
  // Takes the twin out of the active ones, so it cannot affect the answers that follow.
  ASSERT_FALSE(Query.UpdateDeploymentStatus(ctx_, RW(), {DeploymentsStatusFailed, {}, twin.ID}));
  EXPECT_TRUE(hasNewer(n_.dReady, main, 1000));
  ASSERT_FALSE(
      Query.UpdateDeploymentStatus(ctx_, RW(), {DeploymentsStatusFailed, {}, n_.dPending}));
  ASSERT_FALSE(
      Query.UpdateDeploymentStatus(ctx_, RW(), {DeploymentsStatusSuperseded, {}, n_.dBuilding}));
  // All younger deployments on main are now failed or superseded. noBranch, created at 2500, is
  // younger too, but its NULL branch does not equal "main".
  EXPECT_FALSE(hasNewer(n_.dReady, main, 1000));

  // Without a branch: the null-safe comparison finds younger deployments without a branch,
  // the plain one finds nothing.
  EXPECT_TRUE(hasNewer(Id("early"), mysql::NullString(), 100));
  // A deployment is not newer than itself: asked with its own id and its own time of 2500,
  // noBranch finds no other one without a branch.
  EXPECT_FALSE(hasNewer(noBranch.ID, mysql::NullString(), 2500));
  // noBranch at 2500 is older than 9000, but in SQL NULL = NULL is not true, so the plain
  // comparison drops it. Deployments without a branch are thus not offered for deduplication.
  EXPECT_TRUE(older(Id("late"), mysql::NullString(), 9000).empty());
}

// Checks two lookups of ready deployments: the newest one apart from an excluded id, and all those
// older than given bounds on creation and update time.
TEST_F(DeploymentsTest, LatestReadyAndListByStatus) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto latest = [&](const std::string& exclude) {
    return Query.FindLatestReadyDeploymentByAppAndEnv(
        ctx_, RW(), {.AppID = n_.app, .EnvironmentID = n_.prod, .ExcludeID = exclude});
  };
  // An id that matches no row excludes nothing, so this is the plain lookup.
  auto r = latest(Id("nobody"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, n_.dReady);
  // The only ready deployment excluded: no rows.
  EXPECT_TRUE(IsNotFound(latest(n_.dReady).error()));
  // Gives the environment a second ready deployment, and with 50 an update time for the bounds
  // below.
  ASSERT_FALSE(
      Query.UpdateDeploymentStatus(ctx_, RW(), {DeploymentsStatusReady, int64_t{50}, n_.dPending}));
  // The excluded dBuilding is not ready, so both ready ones compete, and dPending, created at
  // 3000, wins over dReady at 1000.
  r = latest(n_.dBuilding);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, n_.dPending);  // the newest

  // dReady was never updated, dPending was at 50.
  auto list = [&](int64_t createdBefore, mysql::NullInt64 updatedBefore) {
    auto rows = Query.ListDeploymentsByEnvironmentIdAndStatus(ctx_, RW(),
                                                              {.EnvironmentID = n_.prod,
                                                               .Status = DeploymentsStatusReady,
                                                               .CreatedBefore = createdBefore,
                                                               .UpdatedBefore = updatedBefore});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const Deployment& d : *rows) ids.push_back(d.ID);
    }
    return Sorted(ids);
  };
  // A NULL bound admits no row that has an update time, so dPending drops out. dReady has none and
  // is listed regardless of the bound.
  EXPECT_EQ(list(9000, mysql::NullInt64()), (std::vector<std::string>{n_.dReady}));
  // The bound is exclusive: 50 is not before 50. With 51 in the next line dPending appears.
  EXPECT_EQ(list(9000, int64_t{50}), (std::vector<std::string>{n_.dReady}));
  EXPECT_EQ(list(9000, int64_t{51}), Sorted({n_.dReady, n_.dPending}));
  // The creation bound is exclusive as well: dPending, created at exactly 3000, is left out, and
  // so is dReady at 1000 in the line after.
  EXPECT_EQ(list(3000, int64_t{51}), (std::vector<std::string>{n_.dReady}));
  EXPECT_TRUE(list(1000, int64_t{51}).empty());
}

// Shows why the order of a cleanup matters: steps and placements are found through their
// deployments, so they have to be deleted before them.
TEST_F(DeploymentsTest, DeleteByEnvironmentLeavesStepsAndPlacementsOfGoneDeployments) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  ASSERT_FALSE(Query.DeleteDeploymentsByEnvironmentId(ctx_, RW(), n_.prod));
  for (const std::string& id : {n_.dReady, n_.dBuilding, n_.dPending}) {
    EXPECT_TRUE(IsNotFound(Query.FindDeploymentById(ctx_, RW(), id).error()));
  }
  EXPECT_EQ(Find(n_.dBare).ID, n_.dBare);
  // The joins through deployments no longer reach the steps and placements.
  ASSERT_FALSE(Query.DeleteDeploymentStepsByEnvironmentId(ctx_, RW(), n_.prod));
  // The steps "building" and "queued" from the seed are both still stored.
  EXPECT_EQ(Steps(n_.dBuilding).size(), 2u);
  ASSERT_FALSE(Query.DeleteDeploymentTopologiesByEnvironmentId(ctx_, RW(), n_.prod));
  auto regions = Query.FindDeploymentTopologyMinReplicas(ctx_, RW(), n_.dReady);
  ASSERT_TRUE(regions.ok());
  // This query reads placements by deployment id without needing the deployment's row, so it still
  // sees both.
  EXPECT_EQ(regions->size(), 2u);
}

// ---- Steps ------------------------------------------------------------------------------

TEST_F(DeploymentsTest, StepsEndOnceAndRestart) {
  // Follows the steps of one deployment through ending, restarting and ending all at once, and
  // compares the complete list after each change.
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string& d = n_.dBuilding;
  using S = Step;
  // A step is written as name, start, end and error. The expected lists stand in the order of the
  // names, not of the starts: further down "deploying" at 2301 comes between "building" at 2300
  // and "queued" at 2001.
  ASSERT_EQ(Steps(d),
            (std::vector<S>{{"building", 2002, {}, {}}, {"queued", 2001, int64_t{2002}, {}}}));

  auto end = [&](const DeploymentStepsStep& step, int64_t at, mysql::NullString error) {
    ASSERT_FALSE(Query.EndDeploymentStep(
        ctx_, RW(), {.EndedAt = at, .Error = error, .DeploymentID = d, .Step = step}));
  };
  end(DeploymentStepsStepBuilding, 2100, std::string("exit 1"));
  end(DeploymentStepsStepBuilding, 2200, mysql::NullString());  // ended already: kept
  // The second call carried a later time and a NULL error. Had it reached the ended step, both the
  // end and the message would have been overwritten.
  EXPECT_EQ(Steps(d)[0], (S{"building", 2002, int64_t{2100}, std::string("exit 1")}));

  // Recording it again restarts the row: new start, end and error cleared, one row still.
  ASSERT_NO_FATAL_FAILURE(AddStep(d, DeploymentStepsStepBuilding, 2300));
  EXPECT_EQ(Steps(d),
            (std::vector<S>{{"building", 2300, {}, {}}, {"queued", 2001, int64_t{2002}, {}}}));

  // Ending every running step of one deployment leaves ended ones and other deployments.
  ASSERT_NO_FATAL_FAILURE(AddStep(d, DeploymentStepsStepDeploying, 2301));
  // Names no step: whatever is still open in this deployment gets the same end and error.
  ASSERT_FALSE(Query.EndActiveDeploymentStepsWithError(
      ctx_, RW(),
      {.EndedAt = int64_t{2400}, .Error = std::string("cancelled"), .DeploymentID = d}));
  // "queued" ended at 2002 and keeps that time and its NULL error, which shows that only open
  // steps are written.
  EXPECT_EQ(Steps(d), (std::vector<S>{{"building", 2300, int64_t{2400}, std::string("cancelled")},
                                      {"deploying", 2301, int64_t{2400}, std::string("cancelled")},
                                      {"queued", 2001, int64_t{2002}, {}}}));
  // The open step of another deployment is untouched.
  EXPECT_FALSE(Steps(n_.dPending)[0].endedAt.Valid);
}

// Ends the open steps of several deployments with one statement and checks which deployments still
// have one open.
TEST_F(DeploymentsTest, EndActiveStepsForDeploymentsExpandsItsList) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string d3 = Id("d_third");
  ASSERT_NO_FATAL_FAILURE(AddDeployment(NewDeployment(d3, 3500)));
  ASSERT_NO_FATAL_FAILURE(AddStep(d3, DeploymentStepsStepStarting, 3501));
  // Gives one entry for each open step, in the fixed order dBuilding, dPending, d3. The expected
  // lists below have to follow this order.
  auto running = [&] {
    std::vector<std::string> out;
    for (const std::string& d : {n_.dBuilding, n_.dPending, d3}) {
      for (const Step& s : Steps(d)) {
        if (!s.endedAt.Valid) out.push_back(d);
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> stillRunning;
  };
  // Nothing is reset between the cases. The second closes the step of dPending, so the third only
  // has to close the other two to leave none open. The unknown id is no error.
  const Case cases[] = {
      {"no ids", {}, {n_.dBuilding, n_.dPending, d3}},
      {"one id", {n_.dPending}, {n_.dBuilding, d3}},
      {"three ids", {n_.dBuilding, d3, Id("nobody")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Query.EndActiveDeploymentStepsForDeployments(
        ctx_, RW(),
        {.EndedAt = int64_t{4000}, .Error = std::string("superseded"), .DeploymentIds = c.ids}));
    EXPECT_EQ(running(), c.stillRunning);
  }
  // The step ended by the seed keeps its own end.
  EXPECT_EQ(Steps(n_.dBuilding)[1], (Step{"queued", 2001, int64_t{2002}, {}}));
}

TEST_F(DeploymentsTest, DeleteStepsByEnvironment) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string bareDeployment = n_.dBare;
  // A step in another environment serves as the control: it has to survive the delete below.
  ASSERT_NO_FATAL_FAILURE(AddStep(bareDeployment, DeploymentStepsStepQueued, 1501));
  // The deployments of prod still exist here, so the statement can find their steps through them.
  ASSERT_FALSE(Query.DeleteDeploymentStepsByEnvironmentId(ctx_, RW(), n_.prod));
  EXPECT_TRUE(Steps(n_.dBuilding).empty());
  EXPECT_TRUE(Steps(n_.dPending).empty());
  EXPECT_EQ(Steps(bareDeployment).size(), 1u);  // another environment
}

// ---- Change log -------------------------------------------------------------------------

TEST_F(DeploymentsTest, ChangeLogPagesByVersion) {
  // Reads the change log of a region the way a consumer does, passing the last version it has
  // seen, and compares the end of it with the region's maximum version.
  ASSERT_NO_FATAL_FAILURE(Seed());
  auto page = [&](const std::string& region, uint64_t after, int32_t limit) {
    auto r = Query.ListDeploymentChangesByRegionAll(
        ctx_, RW(), {.AfterVersion = after, .RegionID = region, .Limit = limit});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<DeploymentChange>{};
  };
  // Gives -1 for a failed query, which cannot be mistaken for the 0 of a region without changes.
  auto max = [&](const std::string& region) {
    auto r = Query.GetDeploymentChangesMaxVersion(ctx_, RW(), region);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : -1;
  };
  // The seed wrote five changes in "us" and two in "eu", interleaved: pages of 2, 2 and 1.
  std::vector<uint64_t> versions;
  uint64_t cursor = 0;
  std::vector<size_t> sizes;
  for (;;) {
    auto p = page(n_.us, cursor, 2);
    sizes.push_back(p.size());
    for (const DeploymentChange& c : p) {
      EXPECT_EQ(c.RegionID, n_.us);
      // The cursor stays the same for a whole page here, so this checks only that no row is read
      // twice. The order of the rows is checked after the loop.
      EXPECT_GT(c.Pk, cursor);
      EXPECT_EQ(c.ResourceType, DeploymentChangesResourceTypeDeployment);
      EXPECT_EQ(c.ResourceID, n_.dReady);
      versions.push_back(c.Pk);
    }
    // Five changes in pages of two leave one for the last page, and that short page ends the loop.
    if (p.size() < 2) break;
    cursor = p.back().Pk;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));
  // A reader that has followed the pages to their end stands exactly at the reported maximum.
  EXPECT_EQ(static_cast<uint64_t>(max(n_.us)), versions.back());
  // At or past the region's maximum the page is empty.
  EXPECT_TRUE(page(n_.us, versions.back(), 2).empty());
  EXPECT_TRUE(page(n_.us, versions.back() + 1000, 2).empty());

  // The regions share one sequence: "eu" lies in the gaps of "us".
  auto eu = page(n_.eu, 0, 10);
  // ASSERT, because the lines below index both elements.
  ASSERT_EQ(eu.size(), 2u);
  // The first change of eu lies between the first two of us, so the versions within one region
  // have gaps. A reader must not take a gap for a lost change.
  EXPECT_GT(eu[0].Pk, versions[0]);
  EXPECT_LT(eu[0].Pk, versions[1]);
  EXPECT_EQ(static_cast<uint64_t>(max(n_.eu)), eu[1].Pk);
  // A region without changes is at version 0, without error.
  EXPECT_EQ(max(Id("nowhere")), 0);
  EXPECT_TRUE(page(Id("nowhere"), 0, 10).empty());
}

// Versions are taken at insert and become visible at commit: a reader that has moved past a
// version whose transaction was still open never reads that change.
TEST_F(DeploymentsTest, ChangeLogSkipsAChangeCommittedAfterALaterOne) {
  // The seed is not needed here; a region id of its own is enough to keep other changes out of the
  // lists below.
  const std::string region = Id("race");
  // Kept open across the second insert and the first read, so that the change with the lower
  // version is committed last.
  auto tx = db_->RW().Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  // Goes through the transaction and not RW(): the version is taken now, but other connections
  // cannot see the row until the commit.
  ASSERT_FALSE(Query.InsertDeploymentChange(ctx_, **tx,
                                            {.ResourceType = DeploymentChangesResourceTypeSentinel,
                                             .ResourceID = "early",
                                             .RegionID = region,
                                             .CreatedAt = 1}));
  ASSERT_NO_FATAL_FAILURE(AddChange(region, "late"));  // its own statement, committed at once
  // Reads outside the transaction, from version 0, and still gets only "late".
  auto seen = Query.ListDeploymentChangesByRegionAll(
      ctx_, RW(), {.AfterVersion = 0, .RegionID = region, .Limit = 10});
  ASSERT_TRUE(seen.ok()) << seen.error().Text();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->at(0).ResourceID, "late");
  // From here on "early" is visible, with a version below the one the reader has already seen.
  ASSERT_FALSE((*tx)->Commit());

  auto all = Query.ListDeploymentChangesByRegionAll(
      ctx_, RW(), {.AfterVersion = 0, .RegionID = region, .Limit = 10});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).ResourceID, "early");  // the lower version
  // The cursor is the version of "late". The query returns only higher versions, and "early" has a
  // lower one.
  auto after = Query.ListDeploymentChangesByRegionAll(
      ctx_, RW(), {.AfterVersion = seen->at(0).Pk, .RegionID = region, .Limit = 10});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());  // the reader's next page misses "early"
}

}  // namespace
}  // namespace velto::db
