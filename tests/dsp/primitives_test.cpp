// Level conversions, smoothing coefficients and the two filter sections.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/primitives.h"
#include "tests/dsp/reference.h"

namespace brellow {
namespace {

using test::RefBiquad;

// The sample pairs check both directions with one table. dbToLin gets a relative tolerance because
// gains span decades, while linToDb gets an absolute one in dB.
TEST(LevelConversions, MatchTheirDefinitionsAndFloorAtMinus120Db) {
  struct Case {
    float dB;
    float lin;
  };
  for (const Case& c : {Case{0.0f, 1.0f}, Case{-20.0f, 0.1f}, Case{6.0f, 1.9952623f},
                        Case{-40.0f, 0.01f}, Case{20.0f, 10.0f}}) {
    EXPECT_NEAR(dbToLin(c.dB), c.lin, c.lin * 1e-6f) << c.dB;
    EXPECT_NEAR(linToDb(c.lin), c.dB, 1e-4f) << c.lin;
  }
  EXPECT_EQ(dbToLin(0.0f), 1.0f);
  EXPECT_EQ(linToDb(1.0f), 0.0f);
  const float inf = std::numeric_limits<float>::infinity();
  // Zero, negatives, minus infinity and denormals must all land on the very value that 1e-6 gives,
  // so the comparison is exact rather than near.
  for (float below : {1e-7f, 0.0f, -0.0f, -0.5f, -inf, -3e38f, 1e-45f})
    EXPECT_EQ(linToDb(below), linToDb(1e-6f)) << below;
  EXPECT_NEAR(linToDb(1e-6f), -120.0f, 1e-5f);
  EXPECT_EQ(linToDb(inf), inf);
  // NaN has to come through as NaN, whichever its sign bit. A clamp whose comparison picks the
  // floor for unordered operands would turn it into about -120 dB and fail here.
  EXPECT_TRUE(std::isnan(linToDb(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(linToDb(-std::numeric_limits<float>::quiet_NaN())));

  // Across the whole range above the floor (every 101st float from 1e-6 to the largest one):
  // within a few units in the last place of 20 log10(x) worked out in double precision.
  const std::uint32_t from = std::bit_cast<std::uint32_t>(1e-6f);
  const std::uint32_t to = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::max());
  double worstUlps = 0.0;
  // Positive floats sort in the same order as their bit patterns, so adding to the bits walks
  // upwards through every exponent, about 12 million values in all. The last step cannot wrap,
  // since the largest finite float lies far below the 32-bit limit.
  for (std::uint32_t bits = from; bits <= to; bits += 101) {
    const float x = std::bit_cast<float>(bits);
    const double exact = 20.0 * std::log10(static_cast<double>(x));
    const float got = linToDb(x);
    // The gap between the rounded exact result and the next float above it, which is the unit the
    // error is counted in.
    const double ulp = std::nextafter(std::fabs(static_cast<float>(exact)), inf) -
                       std::fabs(static_cast<float>(exact));
    // Close to x = 1 the result nears 0 dB and its float spacing shrinks towards nothing; the
    // 1e-12 lower bound keeps tiny absolute errors there from counting as huge ones.
    worstUlps = std::max(worstUlps, std::fabs(got - exact) / std::max(ulp, 1e-12));
  }
  EXPECT_LT(worstUlps, 8.0);
}

TEST(LevelConversions, GainsWithinTheUnityBandAreExactlyOne) {
  // The processors use 1.0f instead of calling dbToLin inside this band; the platform's power
  // function must agree, denormals included.
  const float denormal = std::numeric_limits<float>::denorm_min();
  for (float dB :
       {0.0f, -0.0f, denormal, -denormal, 4e-42f, -4e-42f, 1e-20f, -1e-12f, 0.99e-9f, -0.99e-9f}) {
    EXPECT_EQ(dbToLin(dB), 1.0f) << dB;
  }
  // The band must stay narrow: -1e-6 dB is a gain about 1.15e-7 below one, which float can still
  // tell from 1.0f.
  EXPECT_LT(dbToLin(-1e-6f), 1.0f);
}

TEST(SmoothCoef, FollowsTheTimeConstantAndJumpsForZeroTimes) {
  EXPECT_EQ(smoothCoef(0.0f, 48000.0), 1.0f);
  EXPECT_EQ(smoothCoef(-5.0f, 48000.0), 1.0f);
  // 10 ms at 48 kHz is 480 samples, hence the exponent -1/480.
  EXPECT_EQ(smoothCoef(10.0f, 48000.0), static_cast<float>(1.0 - std::exp(-1.0 / 480.0)));
  // Exact equality needs the float 0.1f widened to double as it is, not the literal 0.1; the next
  // check uses the ideal 4.8 samples and so needs a tolerance.
  EXPECT_EQ(smoothCoef(0.1f, 48000.0),
            static_cast<float>(1.0 - std::exp(-1.0 / (48000.0 * 0.1f / 1000.0))));
  EXPECT_NEAR(smoothCoef(0.1f, 48000.0), 1.0 - std::exp(-1.0 / 4.8), 1e-6);
  EXPECT_NEAR(smoothCoef(150.0f, 44100.0), 1.0 - std::exp(-1.0 / 6615.0), 1e-9);
}

TEST(Biquad, DesignsMatchTheCookbookFormulas) {
  struct Case {
    float f, q, gainDb;
    double rate;
    bool bandpass;
  };
  const Case cases[] = {{1000, 1.5f, 6, 48000, false},
                        {200, 0.7f, -12, 44100, false},
                        {7000, 2.5f, 20, 96000, false},
                        {6000, 1.5f, 0, 48000, true},
                        {20, 5.0f, 0, 44100, true}};
  for (const Case& c : cases) {
    Biquad b;
    RefBiquad r;
    if (c.bandpass) {
      b.setBandpass(c.f, c.q, c.rate);
      r.bandpass(c.f, c.q, c.rate);
    } else {
      b.setPeaking(c.f, c.q, c.gainDb, c.rate);
      r.peaking(c.f, c.q, c.gainDb, c.rate);
    }
    // Equality holds only if the design is worked out in double and rounded once at the end, so
    // moving any step to float can break it.
    EXPECT_EQ(b.b0, static_cast<float>(r.b0)) << c.f;
    EXPECT_EQ(b.b1, static_cast<float>(r.b1)) << c.f;
    EXPECT_EQ(b.b2, static_cast<float>(r.b2)) << c.f;
    EXPECT_EQ(b.a1, static_cast<float>(r.a1)) << c.f;
    EXPECT_EQ(b.a2, static_cast<float>(r.a2)) << c.f;
  }
}

TEST(Biquad, PeakingAtZeroDbPassesAnySignalUnchanged) {
  Biquad b;
  b.setPeaking(1000.0f, 1.5f, 0.0f, 48000.0);
  // With no gain the numerator equals the denominator. Starting from empty memories, the
  // feedforward and feedback terms then cancel and each output is its input.
  EXPECT_EQ(b.b0, 1.0f);
  EXPECT_EQ(b.b1, b.a1);
  EXPECT_EQ(b.b2, b.a2);
  const auto s = test::sine(997.0, 0.8, 2000);
  for (double x : s) ASSERT_EQ(b.process(static_cast<float>(x)), static_cast<float>(x));
}

// Settled amplitude of a sine of `freq` through `b`, as a gain in dB.
double settledGainDb(Biquad b, double freq) {
  // The filter is taken by value, so measuring leaves the caller's memories untouched and each
  // call starts from the same state.
  const auto s = test::sine(freq, 0.5, 48000);
  double peak = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const double y = b.process(static_cast<float>(s[i]));
    // The first half second is left out so that the starting transient does not count towards the
    // peak.
    if (i >= 24000) peak = std::max(peak, std::fabs(y));
  }
  return 20.0 * std::log10(peak / 0.5);
}

TEST(Biquad, PeakingReachesItsGainAtTheCentreAndBandpassHasUnityPeak) {
  Biquad peak;
  peak.setPeaking(1000.0f, 1.5f, 9.0f, 48000.0);
  EXPECT_NEAR(settledGainDb(peak, 1000.0), 9.0, 0.02);
  EXPECT_NEAR(settledGainDb(peak, 50.0), 0.0, 0.05);

  Biquad bp;
  bp.setBandpass(6000.0f, 1.5f, 48000.0);
  EXPECT_NEAR(settledGainDb(bp, 6000.0), 0.0, 0.02);
  // A constant input is 0 Hz, which the band-pass rejects because b0 and b2 cancel and b1 is zero;
  // only the last output, after the transient has died away, is checked.
  float y = 0.0f;
  for (int i = 0; i < 48000; ++i) y = bp.process(0.5f);
  EXPECT_NEAR(y, 0.0f, 1e-6f);
}

TEST(Biquad, ProcessingMatchesADoublePrecisionModel) {
  Biquad b;
  b.setPeaking(300.0f, 0.7f, -9.0f, 48000.0);
  RefBiquad r;
  // Copying the rounded coefficients instead of designing the model anew leaves only the
  // arithmetic of processing to differ.
  r.b0 = b.b0, r.b1 = b.b1, r.b2 = b.b2, r.a1 = b.a1, r.a2 = b.a2;
  const auto a = test::sine(220.0, 0.6, 4800);
  const auto n = test::sine(5100.0, 0.3, 4800);
  for (int i = 0; i < 4800; ++i) {
    // Rounding the sum first gives both filters the identical input.
    const double x = static_cast<float>(a[i] + n[i]);
    ASSERT_NEAR(b.process(static_cast<float>(x)), r.run(x), 1e-5) << i;
  }
}

TEST(FilterSections, ResetClearsMemoriesAndSettersKeepThem) {
  Biquad b;
  b.setBandpass(2000.0f, 2.0f, 48000.0);
  for (int i = 0; i < 10; ++i) b.process(0.3f);
  const Biquad before = b;
  // Without a non-zero memory the checks that the setter keeps it would prove nothing.
  ASSERT_NE(before.z1, 0.0f);
  b.setPeaking(500.0f, 1.0f, 3.0f, 48000.0);
  EXPECT_EQ(b.z1, before.z1);
  EXPECT_EQ(b.z2, before.z2);
  b.reset();
  EXPECT_EQ(b.z1, 0.0f);
  EXPECT_EQ(b.z2, 0.0f);
  // Resetting must clear the memories alone, so the coefficients still match a fresh design.
  Biquad designed;
  designed.setPeaking(500.0f, 1.0f, 3.0f, 48000.0);
  EXPECT_EQ(b.b0, designed.b0);
  EXPECT_EQ(b.a2, designed.a2);

  OnePole p;
  p.setCutoff(250.0f, 48000.0);
  const double rc = 1.0 / (test::kTwoPi * 250.0);
  EXPECT_EQ(p.coeff, static_cast<float>((1.0 / 48000.0) / (rc + 1.0 / 48000.0)));
  const float c = p.coeff;
  // From an empty state each step moves the fraction c of the way to the input: with c about
  // 0.0317, the outputs are about 0.0317 and then 0.0624.
  EXPECT_EQ(p.process(1.0f), c);
  EXPECT_EQ(p.process(1.0f), c + c * (1.0f - c));
  const float state = p.state;
  p.setCutoff(1000.0f, 48000.0);
  EXPECT_EQ(p.state, state);
  p.reset();
  EXPECT_EQ(p.state, 0.0f);
  EXPECT_NE(p.coeff, c);
}

}  // namespace
}  // namespace brellow
