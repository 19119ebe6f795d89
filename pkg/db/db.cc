/*
 * Opens one connection pool per DSN, pings it until the server answers, and hands out a read and a
 * write replica over the result. Control runs from the public New through internal::New to Open,
 * once for the primary and once more if a read DSN is set. Without a read DSN both replicas share
 * the primary's pool. ToMySQL wraps the same pools again, so pool state such as being closed is
 * shared with its views.
 */
#include "pkg/db/db.h"

#include <string>

#include "pkg/assert/assert.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/retry/retry.h"

namespace velto::db {
namespace {

// The same pair of replicas the `mysql` view holds: one owner of the close order.
class DatabaseImpl : public Database {
 public:
  // The parameters come write first, but NewFromReplicas takes read first; both have the same
  // type, so swapping them would still compile and send writes to the read pool.
  DatabaseImpl(std::shared_ptr<Replica> write, std::shared_ptr<Replica> read)
      : pair_(mysql::NewFromReplicas(std::move(read), std::move(write))) {}
  Error Close() override { return pair_->Close(); }
  Replica& RO() override { return pair_->RO(); }
  Replica& RW() override { return pair_->RW(); }

 private:
  std::unique_ptr<mysql::MySQL> pair_;
};

Result<std::shared_ptr<mysql::Pool>> Open(std::string_view dsn,
                                          const internal::OpenOptions& options) {
  // A plain substring test, done before anything is opened, so a DSN without the flag fails at
  // once instead of after the pings.
  if (dsn.find("parseTime=true") == std::string_view::npos) {
    return fault::New("DSN must contain parseTime=true, see " + std::string(kParseTimeDocs));
  }
  auto pool = mysql::Pool::Open(dsn);
  if (!pool.ok()) return fault::Wrap(pool.error(), fault::Internal("failed to open database"));
  (*pool)->SetMaxOpenConns(kMaxOpenConns);
  (*pool)->SetMaxIdleConns(kMaxIdleConns);
  (*pool)->SetConnMaxLifetime(kConnMaxLifetime);
  (*pool)->SetConnMaxIdleTime(kConnMaxIdleTime);

  // Every failure is retried; the waits do not watch any context (start-up has none).
  retry::Retry pings =
      retry::New(retry::Attempts(options.attempts),
                 retry::Backoff([&](int attempt) -> Duration { return options.backoff(attempt); }));
  // With the default options the waits add up to 10 s and five timed-out pings to 25 s, so one
  // dead server can hold up start-up for about 35 s.
  Error last = pings.Do([&]() -> Error {
    // Each attempt gets a fresh deadline; a shared one would leave later pings no time after a
    // slow first one.
    auto [ctx, cancel] = WithTimeout(Context::Background(), options.pingTimeout);
    Error err = (*pool)->Ping(ctx);
    cancel();
    if (err) logger::Info("mysql not ready yet, retrying...", "error", err.Text());
    return err;
  });
  if (last) {
    (*pool)->Close().Ignore();
    return fault::Wrap(last, fault::Internal("failed to ping database after retries"));
  }
  logger::Info("database connection pool initialized successfully");
  return *pool;
}

}  // namespace

namespace internal {

Result<std::unique_ptr<Database>> New(const Config& config, const OpenOptions& options) {
  if (Error e = assert::NotEmpty(config.PrimaryDSN)) {
    return fault::Wrap(e, fault::Internal("invalid configuration"));
  }
  auto primary = Open(config.PrimaryDSN, options);
  if (!primary.ok()) {
    return fault::Wrap(primary.error(), fault::Internal("cannot open primary replica"));
  }
  auto write = mysql::NewReplicaFromDB(*primary, "rw");
  // The mode stays "rw" because these reads run on the primary's pool, and metrics are labelled by
  // mode.
  auto read = mysql::NewReplicaFromDB(*primary, "rw");
  if (!config.ReadOnlyDSN.empty()) {
    auto replica = Open(config.ReadOnlyDSN, options);
    if (!replica.ok()) {
      return fault::Wrap(replica.error(), fault::Internal("cannot open read replica"));
    }
    read = mysql::NewReplicaFromDB(*replica, "ro");
    logger::Info("database configured with separate read replica");
  } else {
    logger::Info("database configured without separate read replica, using primary for reads");
  }
  return std::unique_ptr<Database>(new DatabaseImpl(std::move(write), std::move(read)));
}

// UnmarshalNullableJSONTo picks an overload by the type of its result, so supporting another T
// means adding one here and in the header.
Error DecodeJSON(std::string_view data, std::vector<std::string>& out) {
  return dbtype::internal::DecodeStringList(data, out);
}

Error DecodeJSON(std::string_view data, dbtype::StringSlice& out) {
  return out.UnmarshalJSON(data);
}

}  // namespace internal

Result<std::unique_ptr<Database>> New(const Config& config) {
  return internal::New(config, internal::OpenOptions{});
}

std::unique_ptr<mysql::MySQL> ToMySQL(Database& database) {
  Replica& ro = database.RO();
  Replica& rw = database.RW();
  return mysql::NewFromReplicas(mysql::NewReplicaFromDB(ro.db(), ro.mode()),
                                mysql::NewReplicaFromDB(rw.db(), rw.mode()));
}

}  // namespace velto::db
