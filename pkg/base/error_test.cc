/*
 * Exercises the error chain from outside, with a custom node kind standing in for those that
 * packages define. It covers nil handling, text composition, searches through wraps and joins, and
 * single-step unwrapping.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

// Carries a field beyond the text, so the tests can show that As returns the typed node itself.
class CodedNode : public ErrorNode {
 public:
  explicit CodedNode(int code) : code(code) {}
  std::string Text() const override { return "coded " + std::to_string(code); }
  int code;
};

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "<nil>");
  EXPECT_FALSE(errors::Wrap(Error(), "ctx"));
  Error e = errors::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(errors::Wrap(e, "reading file").Text(), "reading file: boom");
}

TEST(Error, IsAndAsSeeThroughWrapsAndJoins) {
  Error sentinel = errors::New("not found");
  Error other = errors::New("not found");
  Error wrapped = errors::Wrap(errors::Wrap(sentinel, "a"), "b");
  EXPECT_TRUE(errors::Is(wrapped, sentinel));
  EXPECT_FALSE(errors::Is(wrapped, other)) << "identity, not text, decides";

  Error coded(std::make_shared<CodedNode>(42));
  // The nil entry must vanish from the text, and the coded node sits under a wrap inside a join,
  // so finding it needs both kinds of descent.
  Error joined = errors::Join({errors::New("x"), Error(), errors::Wrap(coded, "y")});
  EXPECT_EQ(joined.Text(), "x\ny: coded 42");
  ASSERT_NE(errors::As<CodedNode>(joined), nullptr);
  EXPECT_EQ(errors::As<CodedNode>(joined)->code, 42);
  EXPECT_TRUE(errors::Is(joined, coded));
  EXPECT_EQ(errors::As<CodedNode>(errors::New("plain")), nullptr);
  EXPECT_FALSE(errors::Join({Error(), Error()}));
}

TEST(Error, UnwrapGivesSingleInner) {
  Error inner = errors::New("inner");
  // Compares by node identity: unwrapping returns the same node, not an equal copy.
  EXPECT_EQ(errors::Unwrap(errors::Wrap(inner, "outer")), inner);
  EXPECT_FALSE(errors::Unwrap(inner));
  EXPECT_EQ(errors::WrapWithText(inner, "custom").Text(), "custom");
}

}  // namespace
}  // namespace velto
