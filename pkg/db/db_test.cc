/*
 * Tests the parts of the package that need no running server: enum values, nullable JSON decoding,
 * list expansion, argument binding, statement texts and the ways New fails. The New tests check
 * the internal message for the step that failed, and where the DSN holds a password they also
 * check that the public text does not show it. The retry test counts log lines through one
 * process-wide capture, so it compares counts before and after rather than absolute numbers.
 */
#include "pkg/db/db.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/db/bind.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"

namespace velto::db {
namespace {

using namespace std::chrono_literals;

TEST(DeploymentsStatus, IsTerminal) {
  for (const char* s : {"ready", "failed", "skipped", "stopped", "cancelled", "superseded"}) {
    EXPECT_TRUE(DeploymentsStatus(s).IsTerminal()) << s;
  }
  // The empty status and the upper-case "READY" are here to show that matching is exact and that
  // an unknown text counts as not terminal.
  for (const char* s : {"pending", "starting", "building", "deploying", "network", "finalizing",
                        "awaiting_approval", "", "READY"}) {
    EXPECT_FALSE(DeploymentsStatus(s).IsTerminal()) << s;
  }
  EXPECT_TRUE(DeploymentsStatusAwaitingApproval == DeploymentsStatus("awaiting_approval"));
}

TEST(EnumScan, AcceptsAnyTextRefusesEverythingElse) {
  DeploymentsStatus s;
  EXPECT_FALSE(s.Scan(mysql::Value("something_new")));  // not compared with the known values
  EXPECT_EQ(s.str(), "something_new");
  EXPECT_FALSE(s.Scan(mysql::Value(mysql::Blob{"ready"})));
  EXPECT_EQ(s.str(), "ready");
  // NULL is refused rather than read as an empty status, and the message names the enum type, so a
  // failed scan can be traced to its column type.
  EXPECT_EQ(s.Scan(mysql::Value()).Text(), "unsupported scan type for DeploymentsStatus: <nil>");
  FrontlineRoutesSticky sticky;
  EXPECT_EQ(sticky.Scan(mysql::Value(int64_t{1})).Text(),
            "unsupported scan type for FrontlineRoutesSticky: int64");
}

TEST(UnmarshalNullableJSONTo, Table) {
  using List = std::vector<std::string>;
  // NULL, empty text, an empty JSON list and an empty blob all give an empty list without an
  // error, so callers cannot tell them apart.
  for (const mysql::Value& empty :
       {mysql::Value(), mysql::Value(""), mysql::Value("[]"), mysql::Value(mysql::Blob{""})}) {
    auto r = UnmarshalNullableJSONTo<List>(empty);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  auto one = UnmarshalNullableJSONTo<List>(mysql::Value(R"(["a"])"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, List{"a"});
  auto raw = UnmarshalNullableJSONTo<List>(mysql::RawJSON(R"(["x","y"])"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 2u);
  auto wrongType = UnmarshalNullableJSONTo<List>(mysql::Value(int64_t{7}));
  EXPECT_EQ(wrongType.error().Text(),
            "type assertion failed during unmarshal: expected []byte or string, got int64");
  // Malformed text is an error, unlike empty text. Only the prefix is compared, since the
  // decoder's own wording follows it.
  auto bad = UnmarshalNullableJSONTo<List>(mysql::Value("{oops"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("json unmarshal failed: ", 0), 0u);
  EXPECT_TRUE(errors::Unwrap(bad.error()));  // the decoding error stays reachable
}

// The marker and its placeholder are replaced together, while the plain placeholders before and
// after stay as they are, so argument order still matches the text.
TEST(ExpandSlice, ZeroOneMany) {
  std::string q = "UPDATE t SET s = ? WHERE id IN (/*SLICE:ids*/?) AND x = ?";
  std::string zero = q, one = q, many = q;
  // An empty list becomes NULL because IN () is not valid SQL, and id IN (NULL) matches no row.
  internal::ExpandSlice(zero, "ids", 0);
  internal::ExpandSlice(one, "ids", 1);
  internal::ExpandSlice(many, "ids", 3);
  EXPECT_EQ(zero, "UPDATE t SET s = ? WHERE id IN (NULL) AND x = ?");
  EXPECT_EQ(one, "UPDATE t SET s = ? WHERE id IN (?) AND x = ?");
  EXPECT_EQ(many, "UPDATE t SET s = ? WHERE id IN (?,?,?) AND x = ?");
}

// Integers are widened to 64 bits with their signedness kept, and a bool becomes the integer 1.
// Each Append adds one value, so the indexes below follow the order of the calls.
TEST(Bind, ValuesByType) {
  std::vector<mysql::Value> args;
  ASSERT_FALSE(internal::Append(args, std::string("t")));
  ASSERT_FALSE(internal::Append(args, int32_t{-3}));
  ASSERT_FALSE(internal::Append(args, uint32_t{3}));
  ASSERT_FALSE(internal::Append(args, true));
  ASSERT_FALSE(internal::Append(args, mysql::NullString()));
  ASSERT_FALSE(internal::Append(args, mysql::NullInt64(9)));
  ASSERT_FALSE(internal::Append(args, mysql::Bytes()));
  ASSERT_FALSE(internal::Append(args, DeploymentsStatusReady));
  // An empty StringSlice is stored as the JSON text [], whereas an unset NullHealthcheck on the
  // next line becomes NULL.
  ASSERT_FALSE(internal::Append(args, dbtype::StringSlice()));
  ASSERT_FALSE(internal::Append(args, dbtype::NullHealthcheck()));
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0], mysql::Value("t"));
  EXPECT_EQ(args[1], mysql::Value(int64_t{-3}));
  EXPECT_EQ(args[2], mysql::Value(uint64_t{3}));
  EXPECT_EQ(args[3], mysql::Value(int64_t{1}));
  EXPECT_TRUE(args[4].IsNull());
  EXPECT_EQ(args[5], mysql::Value(int64_t{9}));
  EXPECT_TRUE(args[6].IsNull());
  EXPECT_EQ(args[7], mysql::Value("ready"));
  EXPECT_EQ(args[8], mysql::Value("[]"));
  EXPECT_TRUE(args[9].IsNull());
}

TEST(StatementTexts, BeginWithTheirNameLine) {
  EXPECT_EQ(std::string_view(kFindFrontlineRoutesByDeploymentID),
            "-- name: FindFrontlineRoutesByDeploymentID :many\nSELECT pk, id, project_id, "
            "app_id, deployment_id, environment_id, fully_qualified_domain_name, sticky, "
            "created_at, updated_at FROM frontline_routes WHERE deployment_id = ?\n");
  // 41 is the length of the whole name line with its line break: 9 for the prefix, 26 for the
  // name, 5 for the kind with its space, and 1 for the break.
  EXPECT_EQ(std::string_view(kFindAppByWorkspaceAndSlugs).substr(0, 41),
            "-- name: FindAppByWorkspaceAndSlugs :one\n");
}

// ---- New: failures before and at connecting -----------------------------------------------

class Lines {
 public:
  // The handler keeps a pointer to this object, so the object must live as long as the logger may
  // call it. The mutex lets lines be logged and counted from different threads.
  Lines() {
    logger::AddHandler(logger::NewTextHandler(logger::Level::kInfo, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    }));
  }
  int Count(std::string_view needle) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Adds one for each line that contains the text, however often it occurs in that line.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Never deleted, so the handler's pointer stays valid until the process ends; the static also
// means the handler is added just once.
Lines& CapturedLines() {
  static Lines* lines = new Lines();
  return *lines;
}

TEST(New, EmptyPrimaryDSN) {
  auto d = New(Config{});
  ASSERT_FALSE(d.ok());
  // Compares only the start, because the text of the failed check may follow it.
  EXPECT_EQ(fault::InternalMessage(d.error()).rfind("invalid configuration", 0), 0u)
      << fault::InternalMessage(d.error());
}

TEST(New, DSNWithoutParseTimeFailsBeforeConnecting) {
  auto d = New(Config{.PrimaryDSN = "u:secret@tcp(127.0.0.1:1)/db"});
  ASSERT_FALSE(d.ok());
  std::string msg = fault::InternalMessage(d.error());
  // Wrapped messages are joined from the outermost inwards, so the failing replica is named before
  // the cause.
  EXPECT_EQ(msg, "cannot open primary replica: DSN must contain parseTime=true, see " +
                     std::string(kParseTimeDocs));
  EXPECT_EQ(d.error().Text().find("secret"), std::string::npos);
}

// The address lacks its closing parenthesis but the text still contains parseTime=true, so it
// passes the substring check and fails in Pool::Open, before any ping.
TEST(New, UnparsableDSN) {
  auto d = New(Config{.PrimaryDSN = "u:secret@tcp(127.0.0.1:1/db?parseTime=true"});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(fault::InternalMessage(d.error()),
            "cannot open primary replica: failed to open database");
  EXPECT_EQ(d.error().Text().find("secret"), std::string::npos);
}

// The DSN is well formed but is expected to have no server behind it on port 1, so opening the
// pool succeeds and the pings are what fail.
TEST(New, UnreachableServerPingsFiveTimes) {
  Lines& lines = CapturedLines();
  int before = lines.Count("mysql not ready yet, retrying...");
  internal::OpenOptions fast;
  std::vector<int> waits;
  // Records the attempt number it is given and waits 1 ms, which keeps the test from sleeping
  // through the default 10 s.
  fast.backoff = [&](int n) {
    waits.push_back(n);
    return std::chrono::milliseconds(1);
  };
  auto d = internal::New(Config{.PrimaryDSN = "u:secret@tcp(127.0.0.1:1)/db?parseTime=true"}, fast);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(fault::InternalMessage(d.error()),
            "cannot open primary replica: failed to ping database after retries");
  EXPECT_EQ(lines.Count("mysql not ready yet, retrying...") - before, 5);
  // Five attempts have four gaps between them: the wait after attempt n is asked for with n, and
  // none follows the last failure.
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(d.error().Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace velto::db
