/*
 * Pins down errors that carry a text and a list of kinds side by side, where %w adds to both and
 * Is searches the list, not the text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace tavro::base {
namespace {

const ErrorKind kA{"kind a"};
const ErrorKind kB{"kind b"};
// Same text as kA at another address, which a comparison by text would wrongly accept.
const ErrorKind kSameText{"kind a"};

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.Is(kA));
}

TEST(Error, KindsAreComparedByIdentityNotText) {
  Error e(kA);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.text(), "kind a");
  EXPECT_TRUE(Is(e, kA));
  EXPECT_FALSE(Is(e, kSameText));
}

TEST(Error, WrapKeepsKindsThroughTheChain) {
  Error inner = Errorf("%w: detail %d", kA, 7);
  Error outer = Errorf("context: %w", inner);
  EXPECT_EQ(outer.text(), "context: kind a: detail 7");
  EXPECT_TRUE(outer.Is(kA));
  EXPECT_FALSE(outer.Is(kB));
}

TEST(Error, TwoWrappedKindsInOrder) {
  // Kinds follow the order of the %w verbs, a nested error contributing its own in its place.
  Error e = Errorf("%w: %w", kB, Errorf("%w: x", kA));
  EXPECT_EQ(e.text(), "kind b: kind a: x");
  ASSERT_EQ(e.kinds().size(), 2u);
  EXPECT_EQ(e.kinds()[0], &kB);
  EXPECT_EQ(e.kinds()[1], &kA);
}

TEST(Error, PercentVDoesNotWrap) {
  Error e = Errorf("%w: %v", kA, Error(kB));
  EXPECT_EQ(e.text(), "kind a: kind b");
  EXPECT_TRUE(e.Is(kA));
  EXPECT_FALSE(e.Is(kB));
}

TEST(Error, WithKindAddsInFront) {
  // The new kind leads the list, but the text does not mention it.
  Error e = WithKind(kB, Errorf("%w: y", kA));
  EXPECT_EQ(e.text(), "kind a: y");
  EXPECT_EQ(e.kinds().front(), &kB);
  EXPECT_TRUE(e.Is(kA));
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("%w: %d is odd", kA, v));
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TAVRO_TRY(Half(v));
  return TAVRO_TRY(Half(h));
}

TEST(Error, TryPropagatesTheError) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3, then Half(3) fails, and the second TAVRO_TRY returns that error unchanged.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kind a: 3 is odd");
}

}  // namespace
}  // namespace tavro::base
