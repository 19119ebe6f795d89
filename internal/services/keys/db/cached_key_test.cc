/*
 * Checks that a cached key gives back the row and permissions it was built from, by direct reads,
 * through handles copied and dropped across threads, and through a cache dump restored into a
 * second cache. Rows are flattened to one text before they are compared, so a failure prints both
 * of them in full. FullRow supplies values at the edges of their ranges and serves every test. The
 * last test rewrites single numbers inside a dump and expects either a complete restore or an
 * error that leaves the key missing.
 */
#include "internal/services/keys/db/cached_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "internal/services/caches/caches.h"
#include "pkg/clock/clock.h"

namespace velto::keys::db {
namespace {

// Every field of a row as one text, so that two rows compare whole.
template <class T>
std::string Field(const mysql::Null<T>& v) {
  // Absent prints without quotes and a present string with them, so an absent name, an empty name
  // ('') and a name that reads 'null' give three different texts.
  if (!v.Valid) return "null";
  if constexpr (std::is_same_v<T, std::string>) {
    return "'" + v.V + "'";
  } else if constexpr (std::is_same_v<T, mysql::TimePoint>) {
    // The raw tick count, so that two instants one tick apart still differ; a formatted date would
    // hide that.
    return std::to_string(v.V.time_since_epoch().count());
  } else {
    // A bool comes here as well and prints as 0 or 1.
    return std::to_string(v.V);
  }
}

// The raw permissions column takes part although a cached key drops it: if Row() kept it, the last
// field would be JSON text instead of null and the comparison would fail.
std::string Text(const FindKeyForVerificationRow& r) {
  return r.ID + "|" + r.WorkspaceID + "|" + Field(r.ForWorkspaceID) + "|" + Field(r.Name) + "|" +
         Field(r.Meta) + "|" + Field(r.Expires) + "|" + Field(r.DeletedAtM) + "|" +
         std::to_string(r.Enabled) + "|" + std::to_string(r.LastUsedAt) + "|" +
         Field(r.WorkspaceEnabled) + "|" + Field(r.ForWorkspaceEnabled) + "|" +
         (r.Permissions.bytes ? *r.Permissions.bytes : "null");
}

// Leaves the raw permissions column unset, which is how Row() returns it, so this row can stand as
// the expected value as it is.
FindKeyForVerificationRow FullRow() {
  FindKeyForVerificationRow r;
  r.ID = "key_4bZ1xq9Kd";
  r.WorkspaceID = "ws_root";
  r.ForWorkspaceID = mysql::Null<std::string>("ws_target");
  r.Name = mysql::Null<std::string>(std::string(300, 'n'));  // a length of two bytes
  // The escape is six plain characters here and must come back as written, not turned into the
  // letter it denotes.
  r.Meta = mysql::Null<std::string>(R"({"a":"\u00e9"})");
  // An instant before 1970, so the sign has to survive the packing.
  r.Expires = mysql::Null<mysql::TimePoint>(mysql::TimePoint(std::chrono::microseconds(-5)));
  r.DeletedAtM = mysql::Null<int64_t>(std::numeric_limits<int64_t>::min());
  r.Enabled = true;
  // Too large for a signed 64-bit integer, so a detour through int64 would show.
  r.LastUsedAt = std::numeric_limits<uint64_t>::max();
  // Present but false, which must not come back as absent.
  r.WorkspaceEnabled = mysql::Null<bool>(false);
  r.ForWorkspaceEnabled = mysql::Null<bool>(true);
  return r;
}

// Every value of the row comes back as it went in, present or absent, at the edges of its
// range, with the permissions in their order; the raw permissions column is not kept.
TEST(CachedKey, RowAndPermissionsComeBackWhole) {
  FindKeyForVerificationRow bare;
  bare.ID = "k";
  // One present flag among absent values, so a presence bit read from the wrong place would show.
  bare.WorkspaceEnabled = mysql::Null<bool>(true);
  FindKeyForVerificationRow emptyTexts = FullRow();
  emptyTexts.ID = "";
  // Present and empty, which has to stay apart from absent.
  emptyTexts.ForWorkspaceID = mysql::Null<std::string>("");
  emptyTexts.Expires = mysql::Null<mysql::TimePoint>(
      mysql::TimePoint(std::chrono::microseconds(std::numeric_limits<int64_t>::max())));
  emptyTexts.DeletedAtM = mysql::Null<int64_t>(0);
  struct Case {
    const char* name;
    FindKeyForVerificationRow row;
    std::vector<std::string> permissions;
  } cases[] = {
      {"every value present", FullRow(), {"project.*.read_deployment", "", "api.*.x"}},
      {"every nullable absent", bare, {}},
      {"empty texts and extreme numbers", emptyTexts, {std::string(200, 'p')}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FindKeyForVerificationRow withColumn = c.row;
    // Set on the input alone: the expected row is c.row, which lacks the column.
    withColumn.Permissions = mysql::RawJSON(R"(["project.*.read_deployment"])");
    CachedKey key(withColumn, c.permissions);
    ASSERT_TRUE(key);
    EXPECT_EQ(Text(key.Row()), Text(c.row));
    EXPECT_EQ(key.Permissions(), c.permissions);
  }
}

TEST(CachedKey, EmptyHandleAndCopiesShareOneBlock) {
  CachedKey empty;
  EXPECT_FALSE(empty);
  // Reading an empty handle gives a default row instead of failing.
  EXPECT_EQ(Text(empty.Row()), Text(FindKeyForVerificationRow()));
  EXPECT_TRUE(empty.Permissions().empty());

  // Copies made and dropped on many threads at once (the cache hands one value to every
  // request that hits it) leave the block alive for the last holder.
  CachedKey key(FullRow(), {"a"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The capture by value gives each thread a handle of its own, so the block stays held while
    // the loop adds and drops 10000 more.
    threads.emplace_back([key] {
      for (int i = 0; i < 10000; ++i) {
        CachedKey copy = key;
        // The move takes the pointer and leaves null behind, so the emptied copy has nothing to
        // release when it goes out of scope.
        CachedKey moved = std::move(copy);
        EXPECT_TRUE(moved);
        EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move)
      }
    });
  }
  // Once the threads have ended, their captured handles are gone and `key` is the one holder left.
  for (auto& t : threads) t.join();
  CachedKey last = key;
  // Drops the share of `key`, leaving `last` alone with the block. A count that had fallen too low
  // would free it here, before the read below.
  key = CachedKey();
  EXPECT_EQ(Text(last.Row()), Text(FullRow()));
}

// A dump of the key cache restores the same keys; a negative entry stays negative.
TEST(CachedKey, CacheDumpRoundTrip) {
  clock::TestClock clk;
  auto first = caches::New({.Clock = &clk, .NodeID = "n"});
  auto second = caches::New({.Clock = &clk, .NodeID = "n"});
  ASSERT_TRUE(first.ok() && second.ok());
  Context ctx = Context::Background();
  (*first)->VerificationKeyByHash->Set(ctx, "h1", CachedKey(FullRow(), {"a", "b"}));
  (*first)->VerificationKeyByHash->SetNull(ctx, "h2");
  auto dump = (*first)->VerificationKeyByHash->Dump(ctx);
  ASSERT_TRUE(dump.ok()) << dump.error().Text();
  // Restore returns an Error that is true on failure, so false means success.
  ASSERT_FALSE((*second)->VerificationKeyByHash->Restore(ctx, *dump));
  auto hit = (*second)->VerificationKeyByHash->Get(ctx, "h1");
  ASSERT_EQ(hit.hit, cache::CacheHit::kHit);
  EXPECT_EQ(Text(hit.value.Row()), Text(FullRow()));
  EXPECT_EQ(hit.value.Permissions(), (std::vector<std::string>{"a", "b"}));
  auto none = (*second)->VerificationKeyByHash->Get(ctx, "h2");
  EXPECT_EQ(none.hit, cache::CacheHit::kNull);
  EXPECT_FALSE(none.value);
  auto again = (*second)->VerificationKeyByHash->Dump(ctx);
  ASSERT_TRUE(again.ok());
  // Comparing the two dumps as text also covers whatever the reads above do not look at.
  EXPECT_EQ(*again, *dump);
}

// A dump whose number a field cannot hold is refused whole, never converted: 1e30 is no
// expiry (it used to become the least int64), a fraction no count of microseconds.
TEST(CachedKey, CacheDumpWithNumbersBeyondTheirFieldsIsRefused) {
  clock::TestClock clk;
  auto first = caches::New({.Clock = &clk, .NodeID = "n"});
  ASSERT_TRUE(first.ok());
  Context ctx = Context::Background();
  (*first)->VerificationKeyByHash->Set(ctx, "h1", CachedKey(FullRow(), {"a"}));
  auto dump = (*first)->VerificationKeyByHash->Dump(ctx);
  ASSERT_TRUE(dump.ok()) << dump.error().Text();
  // `member`'s number in the dump written as `number` instead.
  const auto with = [&](std::string_view member, std::string_view number) {
    std::string text = *dump;
    const std::string name = "\"" + std::string(member) + "\":";
    const size_t at = text.find(name);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_NE(at, std::string::npos) << text;
    const size_t from = at + name.size();
    // A JSON number ends at the next comma or closing brace, so this swaps the number and leaves
    // the rest of the text alone.
    text.replace(from, text.find_first_of(",}", from) - from, number);
    return text;
  };
  struct Case {
    std::string_view member;
    std::string_view number;
    std::string_view error;  // empty: restored
  };
  // The limits are tried from both sides: 9223372036854775807 is the largest int64 and passes, one
  // more is refused. The written form counts too: 1e19 would fit a uint64 but is read as floating
  // point. 18446744073709551616 is one past the largest uint64, so the parser falls back to a
  // double and the error shows it rounded.
  for (const Case& c : {
           Case{"expires", "1e30", R"("expires" is not an int64: 1e+30)"},
           Case{"expires", "-1e30", R"("expires" is not an int64: -1e+30)"},
           Case{"expires", "1.5", R"("expires" is not an int64: 1.5)"},
           Case{"expires", "9223372036854775808",
                R"("expires" is not an int64: 9223372036854775808)"},
           Case{"expires", "9223372036854775807", ""},
           Case{"expires", "-9223372036854775808", ""},
           Case{"deleted_at_m", "1e30", R"("deleted_at_m" is not an int64: 1e+30)"},
           Case{"deleted_at_m", "9223372036854775808",
                R"("deleted_at_m" is not an int64: 9223372036854775808)"},
           Case{"last_used_at", "-1", R"("last_used_at" is not a uint64: -1)"},
           Case{"last_used_at", "1e19", R"("last_used_at" is not a uint64: 1e+19)"},
           Case{"last_used_at", "18446744073709551616",
                R"("last_used_at" is not a uint64: 1.8446744073709552e+19)"},
           Case{"last_used_at", "0", ""},
       }) {
    SCOPED_TRACE(std::string(c.member) + "=" + std::string(c.number));
    // A fresh cache for each case, so a key restored by an earlier one cannot pass for this one's.
    auto second = caches::New({.Clock = &clk, .NodeID = "n"});
    ASSERT_TRUE(second.ok());
    Error err = (*second)->VerificationKeyByHash->Restore(ctx, with(c.member, c.number));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ((*second)->VerificationKeyByHash->Get(ctx, "h1").hit, cache::CacheHit::kHit);
      continue;
    }
    EXPECT_EQ(err.Text(), "failed to unmarshal cache data: cached key: " + std::string(c.error));
    // A miss and not a null entry: the refused dump left nothing behind for this hash.
    EXPECT_EQ((*second)->VerificationKeyByHash->Get(ctx, "h1").hit, cache::CacheHit::kMiss);
  }
}

}  // namespace
}  // namespace velto::keys::db
