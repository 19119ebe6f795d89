/*
 * Pins down how the column types read and write cells, comparing stored JSON byte for byte, so a
 * changed member order or escape shows up as a failure. Each type is fed the empty forms, a good
 * document and a cell of the wrong kind. The tests also fix what happens to earlier content: list
 * and health check survive a decoding error, and a container status keeps members that the new
 * document lacks.
 */
#include "pkg/db/types/types.h"

#include <gtest/gtest.h>

namespace velto::dbtype {
namespace {

std::string Text(const Result<mysql::Value>& v) {
  EXPECT_TRUE(v.ok());
  const auto* s = std::get_if<std::string>(&v->get());
  // A NULL or non-text cell becomes a marker that matches no expected JSON, so the comparison
  // fails with a readable value.
  return s ? *s : std::string("<not text>");
}

TEST(StringSlice, ScanEmptyFormsGiveTheEmptyList) {
  for (const mysql::Value& v : {mysql::Value(), mysql::Value(""), mysql::Value("null"),
                                mysql::Value(mysql::Blob{""}), mysql::Value("[]")}) {
    // Starts with content, so a Scan that returned success without clearing the list would be
    // caught.
    StringSlice s{"stale"};
    EXPECT_FALSE(s.Scan(v));
    EXPECT_TRUE(s.empty());
  }
  StringSlice s;
  EXPECT_FALSE(s.Scan(mysql::Value(R"(["a","<b>"])")));
  EXPECT_EQ(s, (StringSlice{"a", "<b>"}));
  // A wrong cell kind is refused before any parsing, and the message names the type found.
  EXPECT_EQ(s.Scan(mysql::Value(int64_t{3})).Text(),
            "StringSlice.Scan: expected []byte or string, got int64");
  EXPECT_TRUE(s.Scan(mysql::Value("[1]")));
  EXPECT_TRUE(s.Scan(mysql::Value("{")));
}

TEST(StringSlice, ValueAndJSON) {
  EXPECT_EQ(Text(StringSlice().Value()), "[]");
  // The writer escapes the ampersand, so the stored text differs from the input although it
  // decodes to the same string.
  EXPECT_EQ(Text(StringSlice{"a", "b&c"}.Value()), R"(["a","b\u0026c"])");
  StringSlice s{"keep"};
  EXPECT_TRUE(s.UnmarshalJSON("{\"a\":1}"));
  EXPECT_EQ(s, StringSlice{"keep"});  // unchanged on a decoding error
  EXPECT_FALSE(s.UnmarshalJSON("null"));
  EXPECT_TRUE(s.empty());
}

TEST(NullHealthcheck, ScanAndValue) {
  NullHealthcheck h;
  for (const mysql::Value& v : {mysql::Value(), mysql::Value(""), mysql::Value("null")}) {
    // Filled again on each pass, so every empty form has to do the clearing itself.
    h = NullHealthcheck{Healthcheck{"GET", "/x", 1, 2, 3, 4}, true};
    EXPECT_FALSE(h.Scan(v));
    EXPECT_FALSE(h.Valid);
    EXPECT_FALSE(h.Healthcheck.has_value());
  }
  ASSERT_FALSE(h.Scan(mysql::Value(
      R"({"method":"GET","path":"/health","intervalSeconds":10,"timeoutSeconds":2,"failureThreshold":3,"initialDelaySeconds":5})")));
  ASSERT_TRUE(h.Valid);
  EXPECT_EQ(*h.Healthcheck, (Healthcheck{"GET", "/health", 10, 2, 3, 5}));
  EXPECT_EQ(
      Text(h.Value()),
      R"({"method":"GET","path":"/health","intervalSeconds":10,"timeoutSeconds":2,"failureThreshold":3,"initialDelaySeconds":5})");

  NullHealthcheck before = h;
  // The fast route declines the number and the full route then fails on "method", before anything
  // is stored in `h`.
  EXPECT_TRUE(h.Scan(mysql::Value(R"({"method":5})")));
  EXPECT_EQ(h, before);  // unchanged on a decoding error
  EXPECT_EQ(h.Scan(mysql::Value(2.5)).Text(),
            "NullHealthcheck.Scan: expected []byte or string, got float64");

  // Valid is set but there is no health check; Value must give NULL here and not read the empty
  // optional.
  NullHealthcheck validWithout{std::nullopt, true};
  auto v = validWithout.Value();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->IsNull());
}

TEST(ContainerStatus, ScanAndValue) {
  ContainerStatus zero;
  EXPECT_EQ(Text(zero.Value()), R"({"restartCount":0})");
  ContainerStatus cs;
  ASSERT_FALSE(cs.Scan(mysql::Value(
      R"({"restartCount":3,"lastTerminationState":{"exitCode":137,"signal":9,"reason":"OOMKilled","finishedAt":1700000000000},"waiting":{"reason":"CrashLoopBackOff"}})")));
  EXPECT_EQ(cs.RestartCount, 3u);
  ASSERT_TRUE(cs.LastTerminationState);
  EXPECT_EQ(cs.LastTerminationState->ExitCode, 137);
  // This value does not fit in 32 bits, so it also checks that the time is read at full width.
  EXPECT_EQ(cs.LastTerminationState->FinishedAt, 1700000000000);
  ASSERT_TRUE(cs.Waiting);
  EXPECT_EQ(
      Text(cs.Value()),
      R"({"restartCount":3,"lastTerminationState":{"exitCode":137,"signal":9,"reason":"OOMKilled","finishedAt":1700000000000},"waiting":{"reason":"CrashLoopBackOff"}})");
  // Members absent from the document keep their values.
  ASSERT_FALSE(cs.Scan(mysql::Value(R"({"restartCount":4})")));
  EXPECT_EQ(cs.RestartCount, 4u);
  EXPECT_TRUE(cs.Waiting.has_value());
  for (const mysql::Value& v : {mysql::Value(), mysql::Value(""), mysql::Value("null")}) {
    EXPECT_FALSE(cs.Scan(v));
    EXPECT_EQ(cs, ContainerStatus());
  }
  // Below the range of uint32, so it must be an error and not wrap round to a large count.
  EXPECT_TRUE(cs.Scan(mysql::Value(R"({"restartCount":-1})")));
  EXPECT_EQ(cs.Scan(mysql::Value(int64_t{1})).Text(),
            "ContainerStatus.Scan: expected []byte or string, got int64");
}

}  // namespace
}  // namespace velto::dbtype
