/*
 * Exercises Result from both sides: reading a value or an error, the panics on misuse, and moving
 * out a value that cannot be copied.
 */
#include "pkg/base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace velto {
namespace {

Result<int> Half(int v) {
  if (v % 2) return errors::New("odd");
  return v / 2;
}

TEST(Result, ValueOrError) {
  auto r = Half(4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  EXPECT_FALSE(r.error());
  auto bad = Half(3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "odd");
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_THROW((void)bad.value(), PanicError) << "reading a failed result is a programming fault";
  // A nil error would be a failure without a cause, so the constructor panics.
  EXPECT_THROW((void)Result<int>{Error{}}, PanicError);
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(5));
  // std::move picks the rvalue overload of value(); a unique_ptr cannot be copied.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace velto
