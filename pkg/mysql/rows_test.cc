/*
 * Checks cell conversion, row iteration and the single-row wrapper on values built in memory,
 * without a server. An Error tests true when it holds a failure, so EXPECT_FALSE around a scan
 * means that it succeeded.
 */
#include "pkg/mysql/rows.h"

#include <gtest/gtest.h>

namespace velto::mysql {
namespace {

TEST(ScanValue, ConversionsAndRefusals) {
  std::string s;
  EXPECT_FALSE(ScanValue(Value("abc"), s));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(ScanValue(Value(), s).Text(), "converting NULL to string is unsupported");

  int32_t i32 = 0;
  EXPECT_FALSE(ScanValue(Value(int64_t{-7}), i32));
  EXPECT_EQ(i32, -7);
  EXPECT_TRUE(ScanValue(Value(int64_t{1} << 40), i32));  // out of range
  uint32_t u32 = 0;
  // Negative values lie below an unsigned target's minimum of 0.
  EXPECT_TRUE(ScanValue(Value(int64_t{-1}), u32));
  // 4000000000 is above the int32_t maximum of 2147483647 but fits in uint32_t.
  EXPECT_FALSE(ScanValue(Value(uint64_t{4000000000u}), u32));
  EXPECT_EQ(u32, 4000000000u);
  int64_t i64 = 0;
  EXPECT_FALSE(ScanValue(Value("123"), i64));
  EXPECT_EQ(i64, 123);
  EXPECT_TRUE(ScanValue(Value("12x"), i64));

  bool b = false;
  EXPECT_FALSE(ScanValue(Value(int64_t{1}), b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(ScanValue(Value(int64_t{2}), b));

  NullInt64 n;
  EXPECT_FALSE(ScanValue(Value(), n));
  EXPECT_FALSE(n.Valid);
  EXPECT_FALSE(ScanValue(Value(int64_t{5}), n));
  EXPECT_TRUE(n.Valid);
  EXPECT_EQ(n.V, 5);

  // Starts out filled, so the next check proves that NULL clears an earlier value.
  Bytes bytes = std::string("x");
  EXPECT_FALSE(ScanValue(Value(), bytes));
  EXPECT_FALSE(bytes.has_value());
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  EXPECT_FALSE(ScanValue(Value(std::string("\0\1", 2)), bytes));
  EXPECT_EQ(*bytes, std::string("\0\1", 2));

  RawJSON raw;
  EXPECT_FALSE(ScanValue(Value("[1]"), raw));
  EXPECT_EQ(*raw.bytes, "[1]");
}

TEST(Rows, IterateScanAndErrors) {
  // Four cells over two columns make two rows: ("a", 1) and ("b", NULL).
  Rows rows({"id", "n"}, {Value("a"), Value(int64_t{1}), Value("b"), Value()});
  std::string id;
  NullInt32 n;
  EXPECT_TRUE(rows.Scan(id, n));  // before Next
  ASSERT_TRUE(rows.Next());
  EXPECT_FALSE(rows.Scan(id, n));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(n.V, 1);
  // A wrong destination count is refused before any cell is read, and the cursor stays where it
  // was.
  EXPECT_EQ(rows.Scan(id).Text(), "sql: expected 2 destination arguments in Scan, not 1");
  ASSERT_TRUE(rows.Next());
  // A plain integer cannot hold NULL, so the second row fails at column 1, after id was scanned.
  int32_t plain = 0;
  Error err = rows.Scan(id, plain);
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 1, name \"n\": converting NULL to int32 is "
            "unsupported");
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Close());
  EXPECT_FALSE(rows.Close());  // a second close does nothing
}

TEST(Row, NoRowsAndStatementError) {
  std::string s;
  // A column without cells gives zero rows, which is reported as ErrNoRows; a failed statement
  // keeps its own error.
  EXPECT_TRUE(Row(Rows({"a"}, {})).Scan(s) == ErrNoRows());
  Error failed = errors::New("boom");
  EXPECT_TRUE(Row(Result<Rows>(failed)).Scan(s) == failed);
  EXPECT_FALSE(Row(Rows({"a"}, {Value("x"), Value("y")})).Scan(s));
  EXPECT_EQ(s, "x");  // rows beyond the first are ignored
}

}  // namespace
}  // namespace velto::mysql
