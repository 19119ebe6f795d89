// Lock conflicts provoked on the server through catalogue statements in transactions: a lock
// wait that times out (1205) and a deadlock (1213), and how the errors are classified.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pkg/db/deployments_seed_test.h"

namespace velto::db {
namespace {

using namespace std::chrono_literals;

class LocksTest : public DeploymentSeedTest {
 protected:
  std::unique_ptr<DBTx> Begin() {
    auto tx = db_->RW().Begin(ctx_);
    EXPECT_TRUE(tx.ok()) << tx.error().Text();
    return tx.ok() ? std::move(*tx) : nullptr;
  }
  Error SetStatus(DBTX& on, const std::string& id, const DeploymentsStatus& status) {
    return Query.UpdateDeploymentStatus(ctx_, on, {status, int64_t{1}, id});
  }

  // A lock wait of one second that times out: the second transaction waits for a row the
  // first holds.
  Error LockWaitTimeout() {
    auto holder = Begin();
    auto waiter = Begin();
    if (!holder || !waiter) return errors::New("no transaction");
    EXPECT_FALSE(SetStatus(*holder, n_.dBuilding, DeploymentsStatusNetwork));
    EXPECT_TRUE(waiter->ExecContext(ctx_, "SET SESSION innodb_lock_wait_timeout = 1", {}).ok());
    Error err = SetStatus(*waiter, n_.dBuilding, DeploymentsStatusFailed);
    // Only the statement was undone: the connection and its transaction go on.
    EXPECT_FALSE(SetStatus(*waiter, n_.dPending, DeploymentsStatusFailed));
    EXPECT_TRUE(
        waiter->ExecContext(ctx_, "SET SESSION innodb_lock_wait_timeout = DEFAULT", {}).ok());
    EXPECT_FALSE(waiter->Rollback());
    EXPECT_FALSE(holder->Commit());
    EXPECT_EQ(StatusOf(n_.dBuilding), "network");
    EXPECT_EQ(StatusOf(n_.dPending), "pending");
    return err;
  }

  // Two transactions that each hold a row the other asks for: the server ends one of them.
  Error Deadlock() {
    auto a = Begin();
    auto b = Begin();
    if (!a || !b) return errors::New("no transaction");
    EXPECT_FALSE(SetStatus(*a, n_.dBuilding, DeploymentsStatusNetwork));
    EXPECT_FALSE(SetStatus(*b, n_.dPending, DeploymentsStatusNetwork));
    Error errA;
    std::thread t([&] { errA = SetStatus(*a, n_.dPending, DeploymentsStatusReady); });
    std::this_thread::sleep_for(200ms);  // a waits for b's row
    Error errB = SetStatus(*b, n_.dBuilding, DeploymentsStatusReady);
    t.join();
    EXPECT_TRUE(static_cast<bool>(errA) != static_cast<bool>(errB))
        << "exactly one is chosen: " << errA.Text() << " / " << errB.Text();
    // The victim's whole transaction was rolled back; the survivor's commits.
    EXPECT_FALSE(a->Commit());
    EXPECT_FALSE(b->Commit());
    if (errB) {
      EXPECT_EQ(StatusOf(n_.dBuilding), "network");
      EXPECT_EQ(StatusOf(n_.dPending), "ready");
    } else {
      EXPECT_EQ(StatusOf(n_.dBuilding), "ready");
      EXPECT_EQ(StatusOf(n_.dPending), "network");
    }
    return errA ? errA : errB;
  }
};

TEST_F(LocksTest, LockWaitTimeoutAndDeadlockAreTransientNotConnectionErrors) {
  struct Case {
    const char* name;
    std::function<Error()> provoke;
    uint16_t number;
    bool deadlock, lockWait;
  };
  const Case cases[] = {
      {"lock wait timeout", [this] { return LockWaitTimeout(); }, mysql::errLockWaitTimeout, false,
       true},
      {"deadlock", [this] { return Deadlock(); }, mysql::errDeadlock, true, false},
  };
  ASSERT_NO_FATAL_FAILURE(Seed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.provoke();
    ASSERT_TRUE(err);
    const auto* my = errors::As<mysql::MySQLError>(err);
    ASSERT_NE(my, nullptr) << err.Text();
    EXPECT_EQ(my->Number, c.number) << err.Text();
    EXPECT_EQ(mysql::IsDeadlockError(err), c.deadlock);
    EXPECT_EQ(mysql::IsLockWaitTimeoutError(err), c.lockWait);
    EXPECT_TRUE(mysql::IsTransientError(err));
    EXPECT_TRUE(mysql::internal::ShouldRetryError(err)) << "WithRetryContext runs it again";
    EXPECT_FALSE(mysql::IsConnectionError(err));
    EXPECT_FALSE(mysql::IsNotFound(err));
    EXPECT_FALSE(mysql::IsDuplicateKeyError(err));
    // Wrapped, it is classified the same way.
    Error wrapped = errors::Wrap(err, "update status");
    EXPECT_TRUE(mysql::IsTransientError(wrapped));
    EXPECT_EQ(mysql::IsDeadlockError(wrapped), c.deadlock);
  }
}

}  // namespace
}  // namespace velto::db
