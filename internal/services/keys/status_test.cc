// The key service's status rules, over key rows that a fake catalogue hands out: no database.
#include <gtest/gtest.h>

#include <map>

#include "internal/services/caches/caches.h"
#include "internal/services/keys/keys.h"
#include "pkg/clock/clock.h"
#include "pkg/fault/fault.h"
#include "pkg/hash/hash.h"

namespace velto::keys {
namespace {

using namespace std::chrono_literals;

// Answers the key statement from rows kept by hash; an unknown hash has no rows.
class FakeQueries final : public db::Querier {
 public:
  // Ignores the database handle it is given, which is what lets the replicas below have no pool.
  // Each call is counted, misses included, so a test can tell a cached answer from a loaded one.
  Result<db::FindKeyForVerificationRow> FindKeyForVerification(
      const Context&, db::DBTX&, const std::string& hash) const override {
    ++calls;
    auto it = rows.find(hash);
    // The same error a real query gives for an empty result. The service must read it as "no such
    // key"; any other error would count as a failed load.
    if (it == rows.end()) return mysql::ErrNoRows();
    return it->second;
  }
  std::map<std::string, db::FindKeyForVerificationRow> rows;
  // Mutable because the interface declares the query const.
  mutable int calls = 0;
};

// Replicas over no pool: the fake catalogue never hands them a statement.
class NoDatabase final : public mysql::MySQL {
 public:
  Error Close() override { return Error(); }
  mysql::Replica& RO() override { return ro_; }
  mysql::Replica& RW() override { return rw_; }

 private:
  mysql::Replica ro_{"ro", nullptr};
  mysql::Replica rw_{"rw", nullptr};
};

class StatusTest : public ::testing::Test {
 protected:
  // The service and cache are the real ones; just the database and the key statement are replaced.
  // Passing Queries is what routes loads to the fake rows.
  void SetUp() override {
    auto made = caches::New({.Clock = &clock_, .NodeID = "node_test"});
    ASSERT_TRUE(made.ok());
    caches_ = std::move(*made);
    auto svc = New({.DB = &database_,
                    .RBAC = &rbac_,
                    .Region = "local",
                    .KeyCache = caches_->VerificationKeyByHash.get(),
                    .Queries = &queries_});
    ASSERT_TRUE(svc.ok());
    service_ = std::move(*svc);
  }

  // A key of an enabled workspace, acting for another enabled workspace.
  static db::FindKeyForVerificationRow Row(std::string id) {
    // The baseline passes every rule, so a test that changes one field knows that field caused the
    // verdict. The two enabled flags are nullable because null stands for a workspace that was not
    // found.
    db::FindKeyForVerificationRow r;
    r.ID = std::move(id);
    r.WorkspaceID = "ws_own";
    r.ForWorkspaceID = mysql::Null<std::string>("ws_for");
    r.Enabled = true;
    r.WorkspaceEnabled = mysql::Null<bool>(true);
    r.ForWorkspaceEnabled = mysql::Null<bool>(true);
    r.Permissions = mysql::RawJSON(R"(["project.*.read_deployment"])");
    return r;
  }

  // The row is served for the hash of `token`.
  void Serve(const std::string& token, db::FindKeyForVerificationRow row) {
    // Replaces any earlier row for the token, but a hash that was already looked up is still
    // answered from the cache. Serve before the first lookup unless the test is about that.
    queries_.rows[hash::Sha256(token)] = std::move(row);
  }

  // No test on this fixture ticks the clock, so an entry stays fresh for the whole test and each
  // hash is loaded at most once.
  clock::TestClock clock_;
  rbac::RBAC rbac_;
  NoDatabase database_;
  FakeQueries queries_;
  std::unique_ptr<caches::Caches> caches_;
  std::unique_ptr<KeyService> service_;
};

// Each case changes the baseline row and states the whole outcome. The combined cases fix the
// precedence: a missing target is found before a disabled own workspace, and deletion before
// disabling and expiry.
TEST_F(StatusTest, EveryRuleOfGet) {
  const mysql::TimePoint expired(std::chrono::seconds(981173106));  // 2001-02-03T04:05:06Z
  // Taken from the system clock because the service is given no clock of its own; clock_ drives
  // just the cache. The cast is needed since system_clock may count finer than the microseconds
  // stored here.
  const mysql::TimePoint future = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() + 24h);
  struct Case {
    std::string name;
    std::function<void(db::FindKeyForVerificationRow&)> change;  // null: no row at all
    KeyStatus want;
    std::string message;
    std::string authorized;  // AuthorizedWorkspaceID
    // Whether the verifier still carries the key's row. It is false where there was no row and
    // where the target workspace is missing.
    bool keepsRow;
  } cases[] = {
      {"no row", nullptr, KeyStatus::kNotFound, "key does not exist", "", false},
      {"valid", [](auto&) {}, KeyStatus::kValid, "", "ws_own", true},
      {"expiry ahead", [&](auto& r) { r.Expires = mysql::Null<mysql::TimePoint>(future); },
       KeyStatus::kValid, "", "ws_own", true},
      {"deleted", [](auto& r) { r.DeletedAtM = mysql::Null<int64_t>(5); }, KeyStatus::kNotFound,
       "key is deleted", "ws_own", true},
      {"disabled", [](auto& r) { r.Enabled = false; }, KeyStatus::kDisabled, "key is disabled",
       "ws_own", true},
      {"expired", [&](auto& r) { r.Expires = mysql::Null<mysql::TimePoint>(expired); },
       KeyStatus::kExpired, "the key has expired on 2001-02-03T04:05:06Z", "ws_own", true},
      // The years a DATETIME holds at either end, beyond the clock's nanoseconds since 1970.
      {"expiry in the year 9999",
       [&](auto& r) {
         // In nanoseconds this is about 2.5e20, far above the 9.2e18 a signed 64-bit count can
         // hold. Wrapped around it would land in 1816 and the key would look expired, so the
         // comparison has to be made in a coarser unit.
         r.Expires = mysql::Null<mysql::TimePoint>(
             mysql::TimePoint(std::chrono::seconds(253402300799)));  // 9999-12-31T23:59:59Z
       },
       KeyStatus::kValid, "", "ws_own", true},
      {"expired in the year 1000",
       [&](auto& r) {
         // The opposite trap: about -3.1e19 ns, which wrapped around would land in 2169 and make a
         // long expired key look valid.
         r.Expires = mysql::Null<mysql::TimePoint>(
             mysql::TimePoint(std::chrono::seconds(-30610224000)));  // 1000-01-01T00:00:00Z
       },
       KeyStatus::kExpired, "the key has expired on 1000-01-01T00:00:00Z", "ws_own", true},
      {"deleted wins over disabled and expired",
       [&](auto& r) {
         // All three reasons to refuse are present at once, so the result shows which is checked
         // first. The message has to be "key is deleted", which also tells it apart from a hash
         // without a row.
         r.DeletedAtM = mysql::Null<int64_t>(5);
         r.Enabled = false;
         r.Expires = mysql::Null<mysql::TimePoint>(expired);
       },
       KeyStatus::kNotFound, "key is deleted", "ws_own", true},
      {"own workspace disabled", [](auto& r) { r.WorkspaceEnabled = mysql::Null<bool>(false); },
       KeyStatus::kWorkspaceDisabled, "workspace is disabled", "ws_own", true},
      {"own workspace missing", [](auto& r) { r.WorkspaceEnabled = mysql::Null<bool>(); },
       KeyStatus::kWorkspaceDisabled, "workspace is disabled", "ws_own", true},
      {"target workspace missing: the row is dropped",
       [](auto& r) { r.ForWorkspaceEnabled = mysql::Null<bool>(); }, KeyStatus::kWorkspaceNotFound,
       "workspace not found", "", false},
      {"target missing wins over a disabled own workspace",
       [](auto& r) {
         r.ForWorkspaceEnabled = mysql::Null<bool>();
         r.WorkspaceEnabled = mysql::Null<bool>(false);
       },
       KeyStatus::kWorkspaceNotFound, "workspace not found", "", false},
      {"target workspace disabled is still valid",
       [](auto& r) { r.ForWorkspaceEnabled = mysql::Null<bool>(false); }, KeyStatus::kValid, "",
       "ws_own", true},
      {"no target workspace", [](auto& r) { r.ForWorkspaceID = mysql::Null<std::string>(); },
       KeyStatus::kValid, "", "ws_own", true},
  };
  for (const auto& c : cases) {
    // A token per case gives each its own hash and cache entry, so no case is answered with
    // another's row.
    const std::string token = "tok_" + c.name;
    // An empty std::function tests false, so "no row" serves nothing and the fake reports an empty
    // result.
    if (c.change) {
      auto row = Row("key_" + c.name);
      c.change(row);
      Serve(token, row);
    }
    auto v = service_->Get(Context::Background(), hash::Sha256(token));
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Text();
    EXPECT_EQ(KeyStatusName((*v)->Status), KeyStatusName(c.want)) << c.name;
    EXPECT_EQ((*v)->message(), c.message) << c.name;
    EXPECT_EQ((*v)->AuthorizedWorkspaceID, c.authorized) << c.name;
    EXPECT_EQ((*v)->Key.ID, c.keepsRow ? "key_" + c.name : "") << c.name;
    EXPECT_EQ((*v)->region(), "local") << c.name;
  }
}

TEST_F(StatusTest, PermissionsAreReadOnlyForAnEnabledWorkspace) {
  Serve("valid", Row("k1"));
  // This row carries the same permission as the valid one, so an empty list can only come from the
  // disabled workspace and not from missing data.
  auto off = Row("k2");
  off.WorkspaceEnabled = mysql::Null<bool>(false);
  Serve("off", off);
  auto none = Row("k3");
  // A default RawJSON stands for a NULL column. It must not be treated as malformed JSON, which is
  // why the result is checked for ok before its permissions.
  none.Permissions = mysql::RawJSON();
  Serve("none", none);
  auto valid = service_->Get(Context::Background(), hash::Sha256("valid"));
  EXPECT_EQ((*valid)->Permissions, std::vector<std::string>{"project.*.read_deployment"});
  EXPECT_TRUE((*service_->Get(Context::Background(), hash::Sha256("off")))->Permissions.empty());
  auto noColumn = service_->Get(Context::Background(), hash::Sha256("none"));
  ASSERT_TRUE(noColumn.ok());
  EXPECT_TRUE((*noColumn)->Permissions.empty()) << "a NULL column is an empty list";
}

// Rows are stored under the token's hash while the plain token is passed in, so finding them shows
// that GetApiKey does the hashing. On success it switches the authorized workspace from the key's
// own, set by Get, to its target.
TEST_F(StatusTest, GetApiKeyTakesTheTokenAndAuthorizesTheTargetWorkspace) {
  Serve("sk_root", Row("root"));
  auto own = Row("own");
  // Get accepts a key without a target as valid, but GetApiKey refuses it, and with the same code
  // as an unknown key.
  own.ForWorkspaceID = mysql::Null<std::string>();
  Serve("sk_own", own);
  auto disabled = Row("off");
  disabled.Enabled = false;
  Serve("sk_off", disabled);

  auto root = service_->GetApiKey(Context::Background(), "sk_root");
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_EQ((*root)->AuthorizedWorkspaceID, "ws_for");

  // Where the verdict itself refuses the key, its public text follows the general sentence: "The
  // provided api key is invalid." plus "The key is disabled." A key without a target had a valid
  // verdict, so the general sentence stands alone.
  struct Case {
    std::string token, code, publicMessage;
  } refused[] = {
      {"sk_own", "err:velto:authentication:key_not_found", "The provided api key is invalid."},
      {"sk_off", "err:velto:authentication:key_disabled",
       "The provided api key is invalid. The key is disabled."},
      {"sk_unknown", "err:velto:authentication:key_not_found",
       "The provided api key is invalid. We could not find the requested key."},
  };
  for (const auto& c : refused) {
    auto v = service_->GetApiKey(Context::Background(), c.token);
    ASSERT_FALSE(v.ok()) << c.token;
    // The fallback turns a missing code into an empty string, which fails the comparison cleanly
    // instead of reading an empty optional.
    EXPECT_EQ(std::string(fault::GetCode(v.error()).value_or("")), c.code) << c.token;
    EXPECT_EQ(fault::UserFacingMessage(v.error()), c.publicMessage) << c.token;
  }
}

TEST_F(StatusTest, ANegativeEntryAnswersWithoutTheCatalogue) {
  ASSERT_EQ((*service_->Get(Context::Background(), hash::Sha256("late")))->Status,
            KeyStatus::kNotFound);
  Serve("late", Row("late"));
  EXPECT_EQ((*service_->Get(Context::Background(), hash::Sha256("late")))->Status,
            KeyStatus::kNotFound)
      << "the negative entry is fresh";
  // The status alone would not prove where the second answer came from; a count of 1 shows that
  // the first lookup was the only one to reach the fake.
  EXPECT_EQ(queries_.calls, 1);
}

}  // namespace
}  // namespace velto::keys
