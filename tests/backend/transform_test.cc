/*
 * Holds arc_tangent and arc_sine to libm's atan2 and asin, with the sign compared first and then
 * the distance in units in the last place. Fixed lists take the axes, signed zeros, extreme
 * magnitudes and the points where the computation changes form, and sweeps take the rest of the
 * domain. Both tests send their pairs through within_ulps, the tangent with a bound of 2 and the
 * sine with 4.
 */
#include "backend/export/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace movelta {
namespace {

// Within this many units in the last place of libm's correctly rounded value.
testing::AssertionResult within_ulps(double actual, double expected, double ulps) {
  // A distance alone would let 0.0 pass for -0.0, the value of atan2(-0.0, 1).
  if (std::signbit(actual) != std::signbit(expected)) {
    return testing::AssertionFailure() << actual << " has the wrong sign for " << expected;
  }
  const double ulp = std::abs(std::nextafter(expected, std::numeric_limits<double>::infinity()) - expected);
  // A NaN result fails here at the latest, since no comparison with NaN holds.
  if (std::abs(actual - expected) <= ulps * std::max(ulp, std::numeric_limits<double>::denorm_min())) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << actual << " is " << std::abs(actual - expected) / ulp << " ulps from "
                                     << expected;
}

TEST(ArcTangent, AgreesWithLibmOnTheAxesAtTheBoundsOfItsRangesAndAllRound) {
  const double pi = std::numbers::pi;
  struct Case {
    double y, x;
  };
  const Case edges[] = {
      {0, 1},     {0, -1},    {-0.0, 1},  {-0.0, -1}, {1, 0},     {-1, 0},     {0, 0},      {-0.0, 0},
      {0, -0.0},  {-0.0, -0.0}, {1, 1},   {-1, -1},   {1e-300, 1}, {1, 1e-300}, {1e300, 1e-300},
      // Either side of where the range reduction switches: tan(3π/8) and 0.66.
      {2.41421356237309504880, 1}, {2.4142135623730954, 1}, {0.66, 1}, {0.6600000000000001, 1}, {-0.66, -1},
  };
  for (const Case& c : edges) {
    EXPECT_TRUE(within_ulps(arc_tangent(c.y, c.x), std::atan2(c.y, c.x), 2)) << "atan2(" << c.y << ", " << c.x << ")";
  }
  // Every direction, at lengths from tiny to large.
  for (int i = -2000; i <= 2000; ++i) {
    // Steps of 0.09 degrees from -π to π. The two ends lie on either side of the cut along the
    // negative x axis.
    const double angle = pi * i / 2000;
    for (double r : {1e-200, 1e-3, 1.0, 7.5, 1e150}) {
      const double y = r * std::sin(angle), x = r * std::cos(angle);
      ASSERT_TRUE(within_ulps(arc_tangent(y, x), std::atan2(y, x), 2)) << "atan2(" << y << ", " << x << ")";
    }
  }
}

TEST(ArcSine, AgreesWithLibmFromMinusOneToOne) {
  for (int i = -10000; i <= 10000; ++i) {
    const double s = i / 10000.0;
    ASSERT_TRUE(within_ulps(arc_sine(s), std::asin(s), 4)) << "asin(" << s << ")";
  }
  // 1 - 1e-16 rounds to the largest double below 1, where the arc sine is steepest.
  for (double s : {1e-300, -1e-300, 1 - 1e-16, -1 + 1e-16, 0.5, std::sqrt(0.5)}) {
    EXPECT_TRUE(within_ulps(arc_sine(s), std::asin(s), 4)) << "asin(" << s << ")";
  }
}

}  // namespace
}  // namespace movelta
