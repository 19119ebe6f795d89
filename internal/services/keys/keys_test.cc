/*
 * Checks key verification from SQL row to verdict: rows go into MySQL, a lookup by token hash
 * passes through the cache into the service, and the returned verifier's status, message and
 * permissions are compared. The cache runs on a test clock, so entries age when a test ticks it,
 * while its background refreshes take real time and are waited for by polling. A derived fixture
 * repeats this on a server it can stop and restart, to tell load errors from unknown keys. The
 * last tests use a throwing cache to check that spans close, and hand-built verifiers to check how
 * statuses become faults.
 */
#include "internal/services/keys/keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "internal/services/caches/caches.h"
#include "pkg/clock/clock.h"
#include "pkg/db/db.h"
#include "pkg/fault/fault.h"
#include "pkg/hash/hash.h"
#include "pkg/logger/logger_testing.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "pkg/otel/tracing/tracingtest/tracingtest.h"

namespace velto::keys {
namespace {

using namespace std::chrono_literals;

// One database, one cache and one key service per test; rows carry names unique to the
// test process so parallel runs never meet.
class KeysTest : public ::testing::Test {
 protected:
  // Kept apart from Open so that a derived fixture can bring its own server and still get the same
  // wiring. The macro supplies dsn.
  void SetUp() override {
    VELTO_REQUIRE_MYSQL(dsn);
    Open(dsn);
  }

  // Builds from the bottom up, because each layer is handed raw pointers to those before it: the
  // service points at mysql_, rbac_ and a cache inside caches_. A failed ASSERT leaves this
  // function but not its caller, so later steps are skipped while the test body's fate is decided
  // by the framework.
  void Open(const std::string& dsn) {
    auto database = ::velto::db::New({.PrimaryDSN = dsn});
    ASSERT_TRUE(database.ok()) << database.error().Text();
    database_ = std::move(*database);
    mysql_ = ::velto::db::ToMySQL(*database_);
    // Cache ages are measured on clock_, which stands still between ticks; how long a test really
    // takes does not make an entry stale.
    auto made = caches::New({.Clock = &clock_, .NodeID = "node_test"});
    ASSERT_TRUE(made.ok());
    caches_ = std::move(*made);
    auto svc = New({.DB = mysql_.get(),
                    .RBAC = &rbac_,
                    .Region = "local",
                    .KeyCache = caches_->VerificationKeyByHash.get()});
    ASSERT_TRUE(svc.ok());
    service_ = std::move(*svc);
    prefix_ = mysqltest::UniqueName("k");
  }

  // Returns void because the ASSERT macros need it. A failing statement is recorded with its SQL
  // and error text, but the calling test carries on after it.
  void Exec(const std::string& sql, mysql::Args args = {}) {
    auto r = database_->RW().ExecContext(Context::Background(), sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }

  // With a prefix of k1, Id("ws") gives "k1_ws". Tests must pass every stored name through here,
  // tokens included, since a hash of a bare token would be the same in each run.
  std::string Id(const std::string& name) { return prefix_ + "_" + name; }

  // The id doubles as name and slug, so these columns are as unique as the id itself.
  void Workspace(const std::string& id, bool enabled) {
    Exec("INSERT INTO workspaces (id, org_id, name, slug, enabled) VALUES (?, 'org', ?, ?, ?)",
         {id, id, id, enabled});
  }

  // Inserts a key whose token is `token`; returns its hash.
  std::string Key(const std::string& id, const std::string& token, const std::string& workspace,
                  std::optional<std::string> forWorkspace, bool enabled = true,
                  std::optional<std::string> expires = std::nullopt,
                  std::vector<std::string> permissions = {}) {
    // The row holds the hash and not the token, which is why tests keep the returned hash: it is
    // what the service looks keys up by.
    std::string hash = hash::Sha256(token);
    Exec(
        "INSERT INTO `keys` (id, hash, workspace_id, for_workspace_id, name, enabled, expires) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, hash, workspace, forWorkspace ? mysql::Value(*forWorkspace) : mysql::Value(nullptr),
         id, enabled, expires ? mysql::Value(*expires) : mysql::Value(nullptr)});
    // Each slug takes two rows, the permission and its link to the key. The permission id joins
    // key id and slug, so two keys granted the same slug do not collide on it.
    for (const auto& slug : permissions) {
      std::string pid = id + "_" + slug;
      Exec("INSERT INTO permissions (id, workspace_id, slug) VALUES (?, ?, ?)",
           {pid, workspace, slug});
      Exec("INSERT INTO keys_permissions (key_id, permission_id, workspace_id) VALUES (?, ?, ?)",
           {id, pid, workspace});
    }
    return hash;
  }

  // Yields an error only when no verdict could be reached; an unknown, disabled or expired key is
  // an ok result whose Status says so.
  Result<std::unique_ptr<KeyVerifier>> Verify(const std::string& hash) {
    return service_->Get(Context::Background(), hash);
  }

  // Waits until `done` holds: the verification-key cache refreshes in the background, and a
  // loaded CI machine may take far longer than usual to finish a refresh.
  template <class Done>
  static bool Settle(Done done) {
    // Measured on the steady clock and not on clock_, which would stand still here and make the
    // loop endless.
    const auto until = std::chrono::steady_clock::now() + kSettleTimeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return done();
  }
  // Each poll is a real lookup, so polling a stale entry can itself set off the refresh being
  // waited for. A load error counts as "not yet" and does not end the wait.
  bool StatusBecomes(const std::string& hash, KeyStatus want) {
    return Settle([&] {
      auto v = Verify(hash);
      return v.ok() && (*v)->Status == want;
    });
  }
  // An upper bound and not a delay: Settle returns as soon as its condition holds, so a passing
  // test seldom pays for it.
  static constexpr auto kSettleTimeout = 30s;

  // Members are destroyed from the last to the first: the service goes before the cache and
  // database it points at, and the clock outlives the cache that reads it. Keep this order when
  // adding a member.
  clock::TestClock clock_;
  rbac::RBAC rbac_;
  std::unique_ptr<::velto::db::Database> database_;
  std::unique_ptr<mysql::MySQL> mysql_;
  std::unique_ptr<caches::Caches> caches_;
  std::unique_ptr<KeyService> service_;
  std::string prefix_;
};

// Covers the verdicts that depend on real columns, joins and date parsing. The four workspaces are
// inserted first; "nowhere" is deliberately left out, so the key acting for it has no target to
// join.
TEST_F(KeysTest, StatusOfEverySeededKey) {
  Workspace(Id("ws"), true);
  Workspace(Id("ws_off"), false);
  Workspace(Id("target"), true);
  Workspace(Id("target_off"), false);
  struct Case {
    std::string name;
    std::string hash;
    KeyStatus want;
    std::string message;
  };
  // The Key calls run while this list is being built, in the order written, so all rows exist
  // before the first lookup. In the "expired" row, the stored text 2001-02-03 04:05:06 must come
  // back in the message as 2001-02-03T04:05:06Z, that is, read as UTC.
  std::vector<Case> cases = {
      {"missing", hash::Sha256(Id("no-such-token")), KeyStatus::kNotFound, "key does not exist"},
      {"disabled", Key(Id("disabled"), Id("t1"), Id("ws"), Id("target"), false),
       KeyStatus::kDisabled, "key is disabled"},
      {"expired", Key(Id("expired"), Id("t2"), Id("ws"), Id("target"), true, "2001-02-03 04:05:06"),
       KeyStatus::kExpired, "the key has expired on 2001-02-03T04:05:06Z"},
      {"workspace disabled", Key(Id("wsoff"), Id("t3"), Id("ws_off"), Id("target")),
       KeyStatus::kWorkspaceDisabled, "workspace is disabled"},
      {"missing target", Key(Id("notarget"), Id("t4"), Id("ws"), Id("nowhere")),
       KeyStatus::kWorkspaceNotFound, "workspace not found"},
      {"disabled target is still valid", Key(Id("tgtoff"), Id("t5"), Id("ws"), Id("target_off")),
       KeyStatus::kValid, ""},
      {"valid with permissions",
       Key(Id("perm"), Id("t6"), Id("ws"), Id("target"), true, std::nullopt,
           {"project.*.read_deployment", "project.p1.create_deployment"}),
       KeyStatus::kValid, ""},
  };
  for (const auto& c : cases) {
    auto v = Verify(c.hash);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Text();
    EXPECT_EQ(KeyStatusName((*v)->Status), KeyStatusName(c.want)) << c.name;
    EXPECT_EQ((*v)->message(), c.message) << c.name;
    EXPECT_EQ((*v)->region(), "local");
  }
  // These lookups repeat hashes already verified, with the clock unmoved, so they also show that
  // permissions survive being cached. They pick cases by position: back() is the one with
  // permissions and [5] the disabled target, so new cases must not shift them.
  auto perm = Verify(cases.back().hash);
  EXPECT_EQ((*perm)->Permissions, (std::vector<std::string>{"project.*.read_deployment",
                                                            "project.p1.create_deployment"}));
  // The wildcard stands for the resource id alone. The resource type has to match in full, so
  // "projects" gains nothing from a grant on "project".
  EXPECT_TRUE((*perm)->HasAnyPermission("project", "read_deployment"));
  EXPECT_FALSE((*perm)->HasAnyPermission("projects", "read_deployment"));
  auto noPerms = Verify(cases[5].hash);
  EXPECT_TRUE((*noPerms)->Permissions.empty());
  EXPECT_EQ((*noPerms)->AuthorizedWorkspaceID, Id("ws"))
      << "Get authorizes the key's own workspace";
}

// An empty hash is an error of the call and not a kNotFound verdict, so a caller that forgot to
// hash cannot mistake it for an unknown key.
TEST_F(KeysTest, EmptyHashIsRefused) {
  auto v = Verify("");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(fault::InternalMessage(v.error()), "sha256Hash is empty: value is empty");
}

// Follows one hash through the life of a negative entry: missed and remembered, then still missing
// although the row now exists, and found once a refresh has replaced the entry.
TEST_F(KeysTest, NegativeEntryHidesANewKeyUntilRefreshed) {
  Workspace(Id("ws"), true);
  std::string hash = hash::Sha256(Id("late"));
  EXPECT_EQ((*Verify(hash))->Status, KeyStatus::kNotFound);
  Key(Id("late"), Id("late"), Id("ws"), Id("ws"));
  EXPECT_EQ((*Verify(hash))->Status, KeyStatus::kNotFound) << "served from the negative entry";
  // Takes the entry past its fresh time but leaves it within its stale time, where the old answer
  // is still given while a refresh runs.
  clock_.Tick(11s);
  EXPECT_EQ((*Verify(hash))->Status, KeyStatus::kNotFound) << "stale: answered at once";
  EXPECT_TRUE(StatusBecomes(hash, KeyStatus::kValid)) << "the background refresh found it";
}

// More unknown tokens than the key cache holds entries: their negative entries stay within
// their share, and a known key is still answered from the cache (its row is gone from the
// database, so an answer from a query would be "not found").
TEST_F(KeysTest, AFloodOfUnknownTokensDoesNotEvictKnownKeys) {
  Workspace(Id("ws"), true);
  std::vector<std::string> known;
  for (int i = 0; i < 3; ++i) {
    std::string id = Id("known" + std::to_string(i));
    known.push_back(Key(id, id, Id("ws"), Id("ws")));
    EXPECT_EQ((*Verify(known.back()))->Status, KeyStatus::kValid);
  }
  EXPECT_EQ((*Verify(hash::Sha256(Id("unknown"))))->Status, KeyStatus::kNotFound);
  Exec("DELETE FROM `keys` WHERE workspace_id = ?", {Id("ws")});

  // A fifth more than the cache can hold: for a size of 1000 this would be 1200. Multiplying
  // before dividing keeps the integer division from losing the fraction.
  constexpr int64_t kFlood = caches::kVerificationKeyMaxSize * 6 / 5;
  constexpr int64_t kBatch = 10000;
  std::vector<std::string> batch;
  // Runs in whole batches, so a flood that is not a multiple of kBatch is rounded up. The last
  // name checked below, flood/(kFlood - 1), is therefore written in either case.
  for (int64_t i = 0; i < kFlood; i += kBatch) {
    batch.clear();
    for (int64_t j = i; j < i + kBatch; ++j) batch.push_back("flood/" + std::to_string(j));
    caches_->VerificationKeyByHash->SetNullMany(Context::Background(), batch);
  }
  // The clock has not moved, so these entries are still fresh and no refresh can replace them with
  // the deleted rows' absence.
  for (const std::string& hash : known) {
    auto v = Verify(hash);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ((*v)->Status, KeyStatus::kValid) << "evicted by the flood and loaded again";
  }
  // Guards against a hollow pass: had the flood stored nothing, the known keys would have survived
  // trivially. The latest negative entry must really be there.
  EXPECT_EQ(caches_->VerificationKeyByHash
                ->Get(Context::Background(), "flood/" + std::to_string(kFlood - 1))
                .hit,
            cache::CacheHit::kNull);
}

// Shows how long a change in the database can go unnoticed. The UPDATE goes behind the cache's
// back, so nothing evicts the entry and only its age brings the new state in.
TEST_F(KeysTest, DisabledKeyIsRefusedAfterTheFreshWindowPlusOneRequest) {
  Workspace(Id("ws"), true);
  std::string hash = Key(Id("k"), Id("tok"), Id("ws"), Id("ws"));
  EXPECT_EQ((*Verify(hash))->Status, KeyStatus::kValid);
  Exec("UPDATE `keys` SET enabled = FALSE WHERE id = ?", {Id("k")});
  EXPECT_EQ((*Verify(hash))->Status, KeyStatus::kValid) << "still fresh";
  // Exactly the fresh time and not a moment more: an entry aged 10 s already counts as stale.
  clock_.Tick(10s);
  EXPECT_EQ((*Verify(hash))->Status, KeyStatus::kValid) << "stale: the old answer, once";
  EXPECT_TRUE(StatusBecomes(hash, KeyStatus::kDisabled));
}

TEST_F(KeysTest, StaleKeysSurviveADatabaseOutageAndLogsNeverCarryTheHash) {
  // The log callback runs on whichever thread logs, the cache's refresh workers included, so lines
  // is guarded by a mutex.
  std::mutex mu;
  std::vector<std::string> lines;
  // Captures from debug level up, so that the search for the hash and token also covers the most
  // talkative messages.
  logger::testonly::Reset(logger::NewTextHandler(logger::Level::kDebug, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }));
  Workspace(Id("ws"), true);
  std::string token = Id("outage");
  std::string hash = Key(Id("k"), token, Id("ws"), Id("ws"));
  EXPECT_EQ((*Verify(hash))->Status, KeyStatus::kValid);
  // An Error is true when it holds a failure, so ASSERT_FALSE means the close went well. From here
  // on any load must fail.
  ASSERT_FALSE(database_->Close());
  clock_.Tick(11s);
  auto stale = Verify(hash);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ((*stale)->Status, KeyStatus::kValid) << "served stale while the database is down";
  const auto warned = [&] {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find("msg=\"failed to revalidate\"") != std::string::npos) return true;
    }
    return false;
  };
  // Waits until the failed refresh has been logged. Without this the search below could run before
  // the very lines most likely to mention the key were written.
  EXPECT_TRUE(Settle(warned));
  // Detaches the callback before mu and lines, which it captures by reference, go out of scope.
  logger::testonly::Reset();
  std::lock_guard lock(mu);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(hash), std::string::npos) << l;
    EXPECT_EQ(l.find(token), std::string::npos) << l;
  }
}

// The database is closed before the first lookup, so there is no cached entry to fall back on. The
// failure has to surface as an error without a code, and not as kNotFound.
TEST_F(KeysTest, DatabaseFailureIsAnUncodedLoadError) {
  Workspace(Id("ws"), true);
  ASSERT_FALSE(database_->Close());
  auto v = Verify(hash::Sha256(Id("any")));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(fault::UserFacingMessage(v.error()), "We could not load the requested key.");
  EXPECT_FALSE(fault::GetCode(v.error()));
}

// The database goes away, comes back and goes away again, on a server of the test's own. A
// failed load is never taken for "no such key": a key first asked for during an outage is
// refused with a load error however often it is asked, and accepted once the database is
// back; a key cached before an outage is served stale through it, after its failed refreshes
// too, until its stale time ends.
class KeysOutageTest : public KeysTest {
 protected:
  // Replaces the base SetUp instead of calling it, since stopping the shared server would break
  // other tests. The server has to be started before Open connects to it.
  void SetUp() override {
    VELTO_REQUIRE_PRIVATE_MYSQL(server, "keys_outage");
    server_ = std::move(server);
    ASSERT_EQ(server_->Do("start"), 0);
    Open(server_->DSN());
    logger::testonly::Reset(
        logger::NewTextHandler(logger::Level::kDebug, [this](std::string_view l) {
          if (l.find("msg=\"failed to revalidate\"") != std::string_view::npos) ++failedRefreshes_;
        }));
  }
  // Derived members are destroyed before base ones, so left to the destructors the cache would
  // outlive failedRefreshes_, which its workers' log lines still increment. Hence the explicit
  // teardown here.
  void TearDown() override {
    // The cache's workers log; they end with it, before the line counter goes.
    service_.reset();
    // Comes after the service, which holds a raw pointer to a cache in here.
    caches_.reset();
    logger::testonly::Reset();
  }

  // A verdict of any kind is reported with its status name before returning false, so the failure
  // shows what was wrongly answered and not just that a condition was false.
  static bool IsLoadError(const Result<std::unique_ptr<KeyVerifier>>& v) {
    if (v.ok()) {
      ADD_FAILURE() << "answered " << KeyStatusName((*v)->Status) << " while the database is down";
      return false;
    }
    return fault::UserFacingMessage(v.error()) == "We could not load the requested key." &&
           !fault::GetCode(v.error());
  }

  // Asks for a stale key until two of its refreshes have failed (the second can start only
  // after the first has stored what it decided), or until it is no longer valid.
  void ServedStaleThroughFailedRefreshes(const std::string& hash) {
    // The counter runs on through both outages of a test, so the target is relative: starting from
    // 3, the wait ends at 5.
    const int before = failedRefreshes_.load();
    EXPECT_TRUE(Settle([&] {
      auto v = Verify(hash);
      if (!v.ok() || (*v)->Status != KeyStatus::kValid) return true;  // failed below
      return failedRefreshes_.load() >= before + 2;
    }));
    // Asks again once the failures are in. Had one of them stored a negative entry or dropped the
    // key, these lookups would give kNotFound or a load error.
    for (int i = 0; i < 2; ++i) {
      auto v = Verify(hash);
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_EQ((*v)->Status, KeyStatus::kValid) << "a failed refresh lost the cached key";
    }
  }

  std::unique_ptr<mysqltest::PrivateServer> server_;
  // Atomic because the log callback adds to it from worker threads while the test thread reads it.
  std::atomic<int> failedRefreshes_{0};
};

// Three keys, three histories: cached is loaded before the first outage, asked is first requested
// during it, and late is not requested until the second. The clock moves only at the explicit
// ticks, so each entry's age can be worked out from them.
TEST_F(KeysOutageTest, AKeyIsNeverTakenForUnknownDuringOrAfterAnOutage) {
  Workspace(Id("ws"), true);
  std::string cached = Key(Id("cached"), Id("cached"), Id("ws"), Id("ws"));
  std::string asked = Key(Id("asked"), Id("asked"), Id("ws"), Id("ws"));
  std::string late = Key(Id("late"), Id("late"), Id("ws"), Id("ws"));
  EXPECT_EQ((*Verify(cached))->Status, KeyStatus::kValid);

  // First outage.
  ASSERT_EQ(server_->Do("stop"), 0);
  // Asked repeatedly because the first failure could do the harm: a negative entry left by it
  // would turn the second answer into kNotFound.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsLoadError(Verify(asked))) << "ask " << i;
  clock_.Tick(caches::kVerificationKeyFresh);  // the fresh time ends: stale from here
  ServedStaleThroughFailedRefreshes(cached);
  EXPECT_TRUE(IsLoadError(Verify(asked)));

  // Back: the key asked for during the outage is accepted at once, and the stale one is
  // refreshed again (its change is seen).
  ASSERT_EQ(server_->Do("restart"), 0);
  // No tick since the failed asks, so a negative entry made during the outage would still be fresh
  // and would show here. This lookup also starts the age of asked at zero for the second outage.
  auto v = Verify(asked);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)->Status, KeyStatus::kValid);
  Exec("UPDATE `keys` SET enabled = FALSE WHERE id = ?", {Id("cached")});
  EXPECT_TRUE(StatusBecomes(cached, KeyStatus::kDisabled));

  // Second outage: the same rules, for the key cached after the first.
  ASSERT_EQ(server_->Do("stop"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsLoadError(Verify(late))) << "ask " << i;
  // asked was loaded after the first tick and the clock has stood still since, so it is now
  // exactly its fresh time old.
  clock_.Tick(caches::kVerificationKeyFresh);
  ServedStaleThroughFailedRefreshes(asked);
  // Stale until its stale time ends, counted from its load; then a load error.
  clock_.Tick(caches::kVerificationKeyStale - caches::kVerificationKeyFresh - 1ms);
  // With F the fresh and S the stale time, asked is now F + (S - F - 1 ms) = S - 1 ms old. The
  // failed refreshes in between must not have renewed or shortened that.
  v = Verify(asked);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)->Status, KeyStatus::kValid) << "just before its stale time ends";
  // Brings the age to exactly S, which is already too old to serve. The second ask shows that the
  // failed load left no negative entry behind.
  clock_.Tick(1ms);
  EXPECT_TRUE(IsLoadError(Verify(asked)));
  EXPECT_TRUE(IsLoadError(Verify(asked)));

  ASSERT_EQ(server_->Do("restart"), 0);
  for (const std::string& hash : {asked, late}) {
    v = Verify(hash);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ((*v)->Status, KeyStatus::kValid);
  }
}

// A key cache whose lookups fault the way a broken origin or value type would.
class ThrowingKeyCache final : public KeyCache {
 public:
  using V = db::CachedKey;
  // The other methods return empty values just to satisfy the interface. SWR is the one that
  // throws, and the test below relies on Get going through it.
  cache::Lookup<V> Get(const Context&, const std::string&) override { return {}; }
  cache::ManyResult<std::string, V> GetMany(const Context&,
                                            const std::vector<std::string>&) override {
    return {};
  }
  void Set(const Context&, const std::string&, V) override {}
  void SetMany(const Context&, const std::unordered_map<std::string, V>&) override {}
  void SetNull(const Context&, const std::string&) override {}
  void SetNullMany(const Context&, const std::vector<std::string>&) override {}
  void Remove(const Context&, const std::vector<std::string>&) override {}
  void Clear(const Context&) override {}
  Result<std::string> Dump(const Context&) override { return std::string(); }
  Error Restore(const Context&, std::string_view) override { return Error(); }
  std::string Name() const override { return "throwing"; }
  cache::SwrResult<V> SWR(const Context&, const std::string&, cache::Loader<V>,
                          cache::OpFunc) override {
    throw std::runtime_error("lookup fault");
  }
  cache::ManyResult<std::string, V> SWRMany(const Context&, const std::vector<std::string>&,
                                            cache::ManyLoader<std::string, V>,
                                            cache::OpFunc) override {
    return {};
  }
  cache::SwrResult<V> SWRWithFallback(const Context&, const std::vector<std::string>&,
                                      cache::FallbackLoader<std::string, V>,
                                      cache::OpFunc) override {
    return {};
  }
  bool SensitiveKeys() const override { return true; }
};

// An exception skips any code placed after the lookup, so this passes only if spans are closed
// during unwinding. The recorder is created before the calls so that it sees their spans start.
TEST_F(KeysTest, SpansEndWhenTheLookupThrows) {
  tracingtest::Recorder rec;
  ThrowingKeyCache throwing;
  auto svc = New({.DB = mysql_.get(), .RBAC = &rbac_, .KeyCache = &throwing});
  ASSERT_TRUE(svc.ok());

  EXPECT_THROW((void)(*svc)->Get(Context::Background(), "hash"), std::runtime_error);
  EXPECT_THROW((void)(*svc)->GetApiKey(Context::Background(), "sk_any"), std::runtime_error);

  std::vector<std::string> names;
  for (const auto& s : rec.Started()) {
    EXPECT_TRUE(s.ended) << s.name << " left open";
    names.push_back(s.name);
  }
  // Listed in order of starting: the first keys.Get is the direct call, and GetApiKey then opens
  // its own span and a nested keys.Get while looking up the hash.
  EXPECT_EQ(names, (std::vector<std::string>{"keys.Get", "keys.getApiKey", "keys.Get"}));
}

// Pins code, internal text and public text for each refusing status. Clients can depend on the
// first and last; the internal text reads as outer context, a colon, then the underlying cause.
TEST(KeyVerifierToFault, EveryStatus) {
  struct Case {
    KeyStatus status;
    std::string code, internal, publicMessage;
  } cases[] = {
      {KeyStatus::kExpired, "err:velto:authentication:forbidden",
       "the key has expired: key has expired", "the key has expired"},
      {KeyStatus::kDisabled, "err:velto:authentication:key_disabled",
       "the key is disabled: key is disabled", "The key is disabled."},
      {KeyStatus::kForbidden, "err:velto:authentication:forbidden", "Forbidden: forbidden",
       "Forbidden"},
      {KeyStatus::kNotFound, "err:velto:authentication:key_not_found",
       "key does not exist: key does not exist", "We could not find the requested key."},
      {KeyStatus::kWorkspaceDisabled, "err:velto:authentication:workspace_disabled",
       "workspace disabled: workspace is disabled", "The workspace is disabled."},
      {KeyStatus::kWorkspaceNotFound, "err:velto:data:workspace_not_found",
       "workspace not found: workspace not found", "The requested workspace does not exist."},
      {KeyStatus::kInsufficientPermissions, "err:velto:authentication:insufficient_permissions",
       "Insufficient permissions to access this resource.: insufficient permissions",
       "Insufficient permissions to access this resource."},
  };
  for (const auto& c : cases) {
    // Nothing but Status is set, so the texts come from the status alone. That is why kExpired
    // gives no date here, while a verifier returned by Get names the moment of expiry.
    KeyVerifier v;
    v.Status = c.status;
    Error err = v.ToFault();
    ASSERT_TRUE(err) << KeyStatusName(c.status);
    EXPECT_EQ(std::string(*fault::GetCode(err)), c.code) << KeyStatusName(c.status);
    EXPECT_EQ(fault::InternalMessage(err), c.internal) << KeyStatusName(c.status);
    EXPECT_EQ(fault::UserFacingMessage(err), c.publicMessage) << KeyStatusName(c.status);
  }
  // kValid is the one status that must give an empty Error; callers can thus treat a true Error as
  // a refusal.
  KeyVerifier valid;
  valid.Status = KeyStatus::kValid;
  EXPECT_FALSE(valid.ToFault());
}

// The grant and the request differ in both project and action (p1 read against p2 create). The
// denial is also written back into the verifier: Status changes in place and message() returns the
// same text the client sees.
TEST(KeyVerifierVerify, DenialBecomesInsufficientPermissions) {
  KeyVerifier v;
  v.Status = KeyStatus::kValid;
  v.Permissions = {"project.p1.read_deployment"};
  Error err = v.VerifyApiKey(Context::Background(),
                             {WithPermissions(rbac::T({"project", "p2", "create_deployment"}))});
  ASSERT_TRUE(err);
  EXPECT_EQ(v.Status, KeyStatus::kInsufficientPermissions);
  EXPECT_EQ(std::string(*fault::GetCode(err)), "err:velto:authentication:insufficient_permissions");
  EXPECT_EQ(fault::UserFacingMessage(err), v.message());
}

}  // namespace
}  // namespace velto::keys
