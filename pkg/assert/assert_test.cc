/*
 * Checks which values count as nil or empty, which message the resulting error carries, and which
 * of several errors All returns. Failing cases go through ExpectAssertion, which also checks the
 * code, the absent public message and the recorded location.
 */
#include "pkg/assert/assert.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velto::assert {
namespace {

const std::string kAssertionFailed = "err:velto:application:assertion_failed";

// The location is the caller's (this file), not the assert package's.
void ExpectAssertion(const Error& err, const std::string& message) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), message);
  EXPECT_EQ(fault::GetCode(err), kAssertionFailed);
  EXPECT_EQ(fault::UserFacingMessage(err), "") << "assertions carry no public message";
  auto steps = fault::Flatten(err);
  ASSERT_FALSE(steps.empty());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The colon makes the file name match in full, whatever line follows it.
  EXPECT_EQ(steps.back().Location.rfind(std::string(__FILE__) + ":", 0), 0u)
      << steps.back().Location;
}

TEST(Assert, NotNil) {
  int x = 1;
  int* null = nullptr;
  EXPECT_FALSE(NotNil(&x));
  EXPECT_FALSE(NotNil(std::make_shared<int>(1)));
  // Presence counts, not the value: an optional holding 0 is not nil.
  EXPECT_FALSE(NotNil(std::optional<int>(0)));
  EXPECT_FALSE(NotNil(42));
  // An any holding a typed null pointer holds something.
  EXPECT_FALSE(NotNil(std::any(null)));

  ExpectAssertion(NotNil(null), "expected not nil");
  ExpectAssertion(NotNil(std::any()), "expected not nil");
  ExpectAssertion(NotNil(std::shared_ptr<int>()), "expected not nil");
  ExpectAssertion(NotNil(std::function<void()>(), "handler is required"), "handler is required");
  ExpectAssertion(NotNil(std::optional<int>()), "expected not nil");
}

TEST(Assert, NotEmpty) {
  EXPECT_FALSE(NotEmpty(std::string("a")));
  EXPECT_FALSE(NotEmpty(std::vector<uint8_t>{0}));
  ExpectAssertion(NotEmpty(std::string()), "value is empty");
  ExpectAssertion(NotEmpty(""), "value is empty");
  ExpectAssertion(NotEmpty(std::vector<uint8_t>()), "value is empty");
  ExpectAssertion(NotEmpty(std::string_view(), "TLS key must not be empty"),
                  "TLS key must not be empty");
}

TEST(Assert, AllReportsTheFirstFailure) {
  EXPECT_FALSE(All());
  EXPECT_FALSE(All(Error(), Error()));
  Error first = NotEmpty("", "first");
  Error second = NotNil(nullptr, "second");
  EXPECT_EQ(All(Error(), first, second), first);
  // Swapping the arguments shows that position decides, not which error was created first.
  EXPECT_EQ(All(second, first), second);
}

}  // namespace
}  // namespace velto::assert
