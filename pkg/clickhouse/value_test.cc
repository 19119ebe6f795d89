/*
 * Exercises both directions of ClickHouse's text form. A type's text goes through ParseType, and
 * its result steers ParseField over one field; ParseRows takes a whole answer, with a line of
 * names, a line of types and then data. The other way, Literal, ParameterText and Conn::Prepare
 * turn values into SQL text or parameters. Failures are checked as error values, either from the
 * call itself or, when an answer breaks off after good rows, from Err() beside the rows already
 * read.
 */
#include "pkg/clickhouse/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/clickhouse/conn.h"
#include "pkg/clickhouse/exception.h"

namespace velto::clickhouse {
namespace {

// The field is the raw text of an answer, still escaped, which is why the table writes many of
// them as raw string literals.
struct FieldCase {
  std::string type;
  std::string field;
  Value want;
};

TEST(ParseField, Table) {
  // Quoted text inside a container is unescaped twice: the field 'b\\'c' first becomes 'b\'c',
  // then the quoted item yields b'c. A bare \N is null under Nullable, while \\N in a String is
  // the two characters \N. Decimal, DateTime and Enum values stay text, and a tuple comes back as
  // an Array.
  const std::vector<FieldCase> cases = {
      {"String", "plain", Value("plain")},
      {"String", R"(tab\there\nline\\back\'q)", Value("tab\there\nline\\back'q")},
      {"String", "", Value("")},
      {"LowCardinality(String)", "x", Value("x")},
      {"Nullable(String)", R"(\N)", Value()},
      {"String", R"(\\N)", Value(R"(\N)")},
      {"Int64", "-9223372036854775808", Value(int64_t{INT64_MIN})},
      {"Int32", "42", Value(42)},
      {"UInt64", "18446744073709551615", Value(uint64_t{UINT64_MAX})},
      {"UInt8", "1", Value(uint64_t{1})},
      {"Nullable(Int64)", R"(\N)", Value()},
      {"Float64", "1.5", Value(1.5)},
      {"Float64", "-inf", Value(-INFINITY)},
      {"Bool", "true", Value(true)},
      {"Decimal(10, 2)", "12.30", Value("12.30")},
      {"DateTime('UTC')", "2026-01-02 03:04:05", Value("2026-01-02 03:04:05")},
      {"Enum8('a' = 1, 'b,c' = 2)", "b,c", Value("b,c")},
      {"Array(String)", R"(['a','b\\'c',''])", Value(Array{Value("a"), Value("b'c"), Value("")})},
      {"Array(Nullable(Int64))", "[1,NULL,-3]", Value(Array{Value(1), Value(), Value(-3)})},
      {"Array(Array(UInt8))", "[[1],[]]",
       Value(Array{Value(Array{Value(uint64_t{1})}), Value(Array{})})},
      {"Map(String, Array(String))", R"({'k':['v1','v2'],'e':[]})",
       Value(MapEntries{{Value("k"), Value(Array{Value("v1"), Value("v2")})},
                        {Value("e"), Value(Array{})}})},
      {"Tuple(a String, b Int64)", "('x',5)", Value(Array{Value("x"), Value(5)})},
  };
  for (const auto& c : cases) {
    // Names the failing pair, since all cases share the same check lines.
    SCOPED_TRACE(c.type + " " + c.field);
    auto type = ParseType(c.type);
    // ASSERT leaves the whole test before a failed result is dereferenced, so later cases do not
    // run.
    ASSERT_TRUE(type.ok()) << type.error().Text();
    auto got = ParseField(*type, c.field);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Every type in the table is valid, so the refusal comes from the field: leftover text after a
// number or array, an empty number, a sign on an unsigned type, \N without Nullable, an unclosed
// array, or a map entry without its colon.
TEST(ParseField, RefusesWhatDoesNotFitItsType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Int64", "12x"},
      {"Int8", ""},
      {"UInt64", "-1"},
      {"Float64", "abc"},
      {"Bool", "maybe"},
      {"Int64", R"(\N)"},
      {"Array(String)", "['a'"},
      {"Array(Int64)", "[1,2] x"},
      {"Map(String, Int64)", "{'a' 1}"},
  };
  for (const auto& [type, field] : cases) {
    SCOPED_TRACE(type + " " + field);
    auto t = ParseType(type);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(ParseField(*t, field).ok());
  }
  // These are refused as types, before any field is read: one lacks its closing parenthesis, the
  // other has one argument where Map takes two.
  EXPECT_FALSE(ParseType("Array(String").ok());
  EXPECT_FALSE(ParseType("Map(String)").ok());
  // The parentheses balance, so depth is the only reason left to refuse this type.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "Array(";
  deep += "String";
  for (int i = 0; i < 100; ++i) deep += ")";
  EXPECT_FALSE(ParseType(deep).ok()) << "nesting is bounded";
}

TEST(ParseType, NestingUpToTheLimitIsReadAndOneDeeperIsRefused) {
  // 32 arrays around a string, and a value as deep, are read; one more is refused.
  auto nested = [](int arrays) {
    std::string type;
    for (int i = 0; i < arrays; ++i) type += "Array(";
    type += "String";
    type += std::string(arrays, ')');
    return type;
  };
  // Writes arrays - 1 outer brackets around ['x'], so 2 gives [['x']]. The count must be at least
  // 1, because a negative one would turn into a huge string length.
  auto value = [](int arrays) {
    return std::string(arrays - 1, '[') + "['x']" + std::string(arrays - 1, ']');
  };
  for (int arrays : {31, 32}) {
    SCOPED_TRACE(arrays);
    auto t = ParseType(nested(arrays));
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_TRUE(ParseField(*t, value(arrays)).ok());
  }
  // The exact text tells the depth refusal apart from a syntax error.
  EXPECT_EQ(ParseType(nested(33)).error().Text(), "clickhouse: type nested too deeply");
}

// Literal quotes a string and escapes quotes, backslashes and line breaks. ParameterText leaves a
// top-level string bare, yet still quotes strings inside an array.
TEST(Literal, QuotesAndEscapes) {
  EXPECT_EQ(Literal(Value("it's\\ \n")), R"('it\'s\\ \n')");
  EXPECT_EQ(Literal(Value()), "NULL");
  EXPECT_EQ(Literal(Value(Array{Value(1), Value("a")})), "[1, 'a']");
  EXPECT_EQ(Literal(Value(true)), "true");
  EXPECT_EQ(ParameterText(Value("it's")), "it's");
  EXPECT_EQ(ParameterText(Value(int64_t{-5})), "-5");
  EXPECT_EQ(ParameterText(Value(Array{Value("a")})), "['a']");
}

// Of the seven question marks only the first and the last take a value. The line comment ends at
// the line break, so scanning for marks resumes after it.
TEST(Prepare, BindsPositionalLiteralsOutsideQuotesAndComments) {
  auto p =
      Conn::Prepare("SELECT ? , '?' , \"a?\" , `b?` -- ?\n /* ? */ , ?", {Value("x'y"), Value(3)});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->query, "SELECT 'x\\'y' , '?' , \"a?\" , `b?` -- ?\n /* ? */ , 3");
  // Named values leave the query text as it is and travel beside it as text, so 2 becomes "2". A
  // name the query does not mention, here n, is passed along too.
  auto named = Conn::Prepare("SELECT {a:String}", {Named("a", "v"), Named("n", 2)});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->query, "SELECT {a:String}");
  EXPECT_EQ(named->params,
            (std::vector<std::pair<std::string, std::string>>{{"a", "v"}, {"n", "2"}}));
  // The number of positional values must match the marks exactly: too few and too many are both
  // refused.
  EXPECT_FALSE(Conn::Prepare("SELECT ?, ?", {Value(1)}).ok());
  EXPECT_FALSE(Conn::Prepare("SELECT 1", {Value(1)}).ok());
  EXPECT_FALSE(Conn::Prepare("SELECT 1", {Named("a&b=c", 1)}).ok()) << "names go into the URL";
}

TEST(ParseException, ModernOldAndHeaderForms) {
  // The header is an error code delivered apart from the body; nullopt means there was none.
  struct Case {
    std::string text;
    std::optional<int32_t> header;
    int32_t code;
    std::string name;
    std::string message;
  };
  // The message loses its final dot, the name and the version, but keeps its own parentheses, as
  // in "(for query)". Data lines ahead of the exception are skipped. A header code wins over the
  // one in the text (516 over 1), and with a header even an unrecognised body becomes the message.
  const std::vector<Case> cases = {
      {"Code: 60. DB::Exception: Table default.x does not exist. (UNKNOWN_TABLE) (version "
       "24.3.1.1 (official build))\n",
       std::nullopt, 60, "UNKNOWN_TABLE", "Table default.x does not exist"},
      {"Code: 62, e.displayText() = DB::Exception: Syntax error: failed at position 1, e.what() = "
       "DB::Exception\n",
       std::nullopt, 62, "", "Syntax error: failed at position 1"},
      {"1\n2\nCode: 241. DB::Exception: Memory limit (for query) exceeded. (MEMORY_LIMIT_EXCEEDED) "
       "(version 23.8.1)\n",
       std::nullopt, 241, "MEMORY_LIMIT_EXCEEDED", "Memory limit (for query) exceeded"},
      {"Code: 1. DB::Exception: x. (A) (version 1)", 516, 516, "A", "x"},
      {"not an exception body", 209, 209, "", "not an exception body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto err = ParseException(c.text, c.header);
    ASSERT_TRUE(err.has_value());
    const auto* exc = errors::As<Exception>(*err);
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(exc->code(), c.code);
    EXPECT_EQ(exc->name(), c.name);
    EXPECT_EQ(exc->message(), c.message);
    EXPECT_EQ(err->Text(), "code: " + std::to_string(c.code) + ", message: " + c.message);
  }
  // Without a header the text alone must have the exception form, including a numeric code.
  EXPECT_FALSE(ParseException("Code: x. DB::Exception: y", std::nullopt).has_value());
  EXPECT_FALSE(ParseException("all fine", std::nullopt).has_value());
}

TEST(ParseRows, ReadsNamesTypesRowsAndMidStreamFailures) {
  auto rows = ParseRows("a\tb\nString\tNullable(Int64)\nx\t1\ny\t\\N\n");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE(rows->Err());
  // Scan counts rows from 0, so this is the line starting with y.
  auto second = rows->Scan(1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)[0], Value("y"));
  EXPECT_TRUE((*second)[1].IsNull());

  // Names and types without data make an empty result, not an error.
  auto empty = ParseRows("a\nString\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);

  // A failure after some rows: the rows before it stay readable, the failure is Err().
  auto mid = ParseRows(
      "n\nUInt64\n1\n2\nCode: 159. DB::Exception: Timeout exceeded: elapsed "
      "5 seconds. (TIMEOUT_EXCEEDED) (version 24.3.1.1)\n");
  // The call succeeds although the answer failed midway, so a caller has to look at Err() as well
  // as ok().
  ASSERT_TRUE(mid.ok());
  EXPECT_EQ(mid->size(), 2u);
  const auto* exc = errors::As<Exception>(mid->Err());
  ASSERT_NE(exc, nullptr);
  EXPECT_EQ(exc->code(), 159);

  // The same inside a half-written row, and with the newer tagged framing.
  auto cut =
      ParseRows("a\tb\nString\tString\nx\ty\nz\tCode: 241. DB::Exception: m. (N) (version 1)\n");
  // The cut line has two fields for two String columns, so the field count alone would have let it
  // through as a row.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), 1u);
  ASSERT_NE(errors::As<Exception>(cut->Err()), nullptr);
  auto tagged = ParseRows(
      "a\nString\nx\n__exception__\r\nabcdefgh\r\nCode: 395. DB::Exception: "
      "boom. (FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 25.1)\r\n52 "
      "abcdefgh\r\n__exception__\r\n");
  // None of the framing lines around the exception count as rows; only x does.
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->size(), 1u);
  ASSERT_NE(errors::As<Exception>(tagged->Err()), nullptr);
  EXPECT_EQ(errors::As<Exception>(tagged->Err())->code(), 395);

  // A text that merely looks like an exception is data when more rows follow it.
  auto data = ParseRows("s\nString\nCode: 1. DB::Exception: not really\nlast\n");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->size(), 2u);
  EXPECT_FALSE(data->Err());

  // The last line has no line break, which marks it as cut off; the complete but short line in the
  // next case is reported as malformed instead.
  auto truncated = ParseRows("a\tb\nString\tString\nx\ty\nz");
  ASSERT_TRUE(truncated.ok());
  EXPECT_EQ(truncated->size(), 1u);
  EXPECT_EQ(truncated->Err().Text(), "clickhouse: answer ended in the middle of a row");

  auto badRow = ParseRows("a\tb\nString\tString\nx\n");
  ASSERT_TRUE(badRow.ok());
  EXPECT_EQ(badRow->Err().Text(), "clickhouse: malformed row 1: expected 2 fields, got 1");
  // Values are converted by Scan, not by ParseRows, so a wrong number surfaces only when its row
  // is read.
  auto badScan = ParseRows("n\nInt64\nabc\n");
  ASSERT_TRUE(badScan.ok());
  EXPECT_FALSE(badScan->Scan(0).ok());
}

}  // namespace
}  // namespace velto::clickhouse

namespace velto::clickhouse {
namespace {

// Answers cut or corrupted at random points: reading them never crashes, and every failure
// is an error value.
TEST(ParseRows, DamagedAnswersNeverCrash) {
  const std::string body =
      "a\tb\tc\tm\nString\tArray(Nullable(Int64))\tTuple(String, Float64)\tMap(String, "
      "Array(String))\nx\\ty\t[1,NULL,-3]\t('q\\\\'z',1.5)\t{'k':['v']}\n\\N\t[]\t('',inf)\t{}\n";
  // A linear congruential generator with a fixed start, so a failing run repeats exactly. The
  // shift drops the low bits, which repeat in short cycles and would make the small remainders
  // taken below predictable.
  uint64_t state = 42;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  // Characters with a meaning in the format, so that edits hit its structure and not just its
  // text.
  const std::string noise = "\t\n\\'[](){},:N";
  for (int i = 0; i < 5000; ++i) {
    std::string damaged = body;
    int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      size_t at = next() % damaged.size();
      switch (next() % 3) {
        case 0:
          damaged[at] = noise[next() % noise.size()];
          break;
        case 1:
          // erase stops at the end of the string, so a count reaching past it is fine.
          damaged.erase(at, 1 + next() % 3);
          break;
        default:
          damaged.insert(at, 1, noise[next() % noise.size()]);
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (damaged.empty()) damaged = "x";
    }
    auto rows = ParseRows(damaged);
    // A refusal is an acceptable outcome and leaves no rows to scan.
    if (!rows.ok()) continue;
    for (size_t r = 0; r < rows->size(); ++r) (void)rows->Scan(r);
    (void)ParseException(damaged, std::nullopt);
  }
}

}  // namespace
}  // namespace velto::clickhouse
