/*
 * Pins how layered errors are built and read back. The tests make chains with New, Wrap and the
 * plain errors functions, then read them through GetCode, Flatten and the message functions, whose
 * answers differ once a plain error or a join is in the chain. They share no state, but the
 * location checks need __LINE__ taken at a fixed distance from the call.
 */
#include "pkg/fault/fault.h"

#include <gtest/gtest.h>

namespace velto::fault {
namespace {

std::string Here(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

TEST(Fault, NewWithOptionsMakesOneLayerPerOptionAtTheCallersLocation) {
  // Has to stay directly above the New call, or the expected locations are off.
  const int line = __LINE__ + 1;
  Error err = New("x", Code("err:a:b:c"), Public("p"));
  ASSERT_TRUE(err);
  auto steps = Flatten(err);
  // The root plus one layer each for Code and Public: 1 + 2 = 3.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], (Step{"x", Here(line)}));
  EXPECT_EQ(steps[1], (Step{"", Here(line)}));
  EXPECT_EQ(steps[2], (Step{"", Here(line)}));
  EXPECT_EQ(GetCode(err), "err:a:b:c");
  EXPECT_EQ(UserFacingMessage(err), "p");
  EXPECT_EQ(InternalMessage(err), "x");
  EXPECT_EQ(err.Text(), "x");

  Error bare = New("only");
  EXPECT_EQ(Flatten(bare).size(), 1u);
  EXPECT_FALSE(GetCode(bare).has_value());
  EXPECT_EQ(Flatten(New("key has expired", Code("c"), Internal("i"), Public("p"))).size(), 4u);
}

TEST(Fault, WrapOfNilIsNil) {
  EXPECT_FALSE(Wrap(Error(), Internal("x")));
  EXPECT_FALSE(Wrap(Error()));
  EXPECT_FALSE(Internal("x")(Error()));
}

TEST(Fault, WrapMergesOptionsIntoOneLayer) {
  Error base = New("root");
  const int line = __LINE__ + 2;  // the call below starts on its second line
  Error err =
      Wrap(base, Internal("a"), Internal("b"), Code("x"), Code("y"), Public("p1"), Public("p2"));
  auto steps = Flatten(err);
  ASSERT_EQ(steps.size(), 2u);
  // Flatten goes innermost first, so index 0 is the root and index 1 the single layer all six
  // options share.
  EXPECT_EQ(steps[1], (Step{"b: a", Here(line)}));
  EXPECT_EQ(GetCode(err), "x") << "the first code of one Wrap wins";
  EXPECT_EQ(UserFacingMessage(err), "p2 p1");
  EXPECT_EQ(InternalMessage(err), "b: a: root");
  EXPECT_EQ(err.Text(), "b: a: root");
}

TEST(Fault, OuterCodeWinsAcrossLayers) {
  Error inner = New("inner", Code("err:velto:data:project_not_found"));
  Error outer = Wrap(inner, Code("err:velto:application:unexpected_error"));
  EXPECT_EQ(GetCode(outer), "err:velto:application:unexpected_error");
  EXPECT_EQ(GetCode(Wrap(inner, Internal("no code here"))), "err:velto:data:project_not_found");
}

TEST(Fault, WrapperThatReturnsSomethingElseIsIgnored) {
  // Drops the error it is given, so if Wrap took its result, "boom" would vanish from the text.
  Wrapper odd = [](Error) { return errors::New("not a layer"); };
  Wrapper none;  // an empty option is skipped too
  Error err = Wrap(errors::New("boom"), odd, none, Internal("kept"));
  EXPECT_EQ(err.Text(), "kept: boom");
  EXPECT_EQ(Flatten(err).size(), 1u);
}

TEST(Fault, LayerOverPlainError) {
  Error plain = errors::New("boom");
  Error err = Wrap(plain, Internal("reading file"), Public("Could not read."));
  EXPECT_EQ(err.Text(), "reading file: boom");
  EXPECT_EQ(InternalMessage(err), "reading file") << "plain inner text is left out";
  EXPECT_EQ(Flatten(err).size(), 1u) << "Flatten stops at the plain error";
  EXPECT_TRUE(errors::Is(err, plain));
  // A chain with no internal message and no plain inner error reads empty.
  EXPECT_EQ(Wrap(Wrap(New(""), Public("p"))).Text(), "");
}

TEST(Fault, PlainErrorWrappingALayer) {
  Error layered = New("inner", Code("err:a:b:c"), Public("pub"));
  Error plain = errors::Wrap(layered, "context");
  EXPECT_EQ(plain.Text(), "context: inner");
  EXPECT_EQ(GetCode(plain), "err:a:b:c");
  // Flatten and the message functions need a layer at the very top, while GetCode above reached
  // the code through the plain error.
  EXPECT_TRUE(Flatten(plain).empty());
  EXPECT_EQ(UserFacingMessage(plain), "");
  EXPECT_EQ(InternalMessage(plain), "");
  EXPECT_FALSE(IsFault(plain));
  EXPECT_TRUE(IsFault(layered));
}

TEST(Fault, JoinsAreNotSearchedForCodes) {
  // The code sits in the first joined error, and GetCode still finds none.
  Error joined = errors::Join({New("a", Code("err:a:b:c")), errors::New("b")});
  EXPECT_FALSE(GetCode(joined).has_value());
  EXPECT_FALSE(GetCode(Error()).has_value());
  EXPECT_TRUE(Flatten(Error()).empty());
}

}  // namespace
}  // namespace velto::fault
