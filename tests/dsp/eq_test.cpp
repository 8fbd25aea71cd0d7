// The built-in equaliser.

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/builtin_eq.h"
#include "tests/dsp/reference.h"

namespace brellow {
namespace {

using test::Signal;

// The equaliser in double precision. Like the processor, it designs its stages for the current
// settings at the start of every block and keeps the filter memories from block to block.
struct RefEq {
  double rate = 48000.0;
  double boost1 = 0, bw1 = 1.5, f1 = 1000, boost2 = 0, bw2 = 1.5, f2 = 3000;
  double boostL = 0, fL = 250, boostH = 0, fH = 8000, outDb = 0, inDb = 0;
  test::RefBiquad b1, b2;
  test::RefOnePole lp, hp;

  // A new stream at `newRate`: every memory cleared, the settings kept.
  void reset(double newRate) {
    rate = newRate;
    b1 = b2 = {};
    lp = hp = {};
  }

  std::vector<double> run(const std::vector<double>& in) {
    b1.peaking(f1, bw1, boost1, rate);
    b2.peaking(f2, bw2, boost2, rate);
    lp.cutoff(fL, rate);
    hp.cutoff(fH, rate);
    const double gIn = test::refDbToLin(inDb), gOut = test::refDbToLin(outDb);
    const double kL = test::refDbToLin(boostL) - 1.0, kH = test::refDbToLin(boostH) - 1.0;
    std::vector<double> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const double x = in[i] * gIn;
      const double a = lp.run(x) * kL + x;
      const double y = b2.run(b1.run(a));
      out[i] = ((x - hp.run(x)) * kH + y) * gOut;
    }
    return out;
  }
};

// Settled gain in dB of a sine of `freq` through a fresh copy of `eq`.
double sineGainDb(const BuiltinEQ& proto, double freq) {
  BuiltinEQ eq = proto;
  const int frames = 48000;
  const Signal out = test::runFloat(eq, {test::sine(freq, 0.25, frames)});
  return 20.0 * std::log10(test::peakOf(out[0], frames / 2, frames) / 0.25);
}

// Tones in every band of the equaliser, summed and rounded to float.
std::vector<double> fourTones(int frames) {
  std::vector<double> in(frames);
  const auto a = test::sine(90.0, 0.3, frames), b = test::sine(700.0, 0.2, frames),
             c = test::sine(4200.0, 0.2, frames), d = test::sine(11000.0, 0.1, frames);
  for (int i = 0; i < frames; ++i) in[i] = static_cast<float>(a[i] + b[i] + c[i] + d[i]);
  return in;
}

TEST(BuiltinEQ, AtZeroDbEverywhereTheOutputIsTheInputSampleForSample) {
  BuiltinEQ eq;
  const Signal in = {test::sine(440.0, 0.7, 3000), test::sine(9000.0, 0.2, 3000)};
  const Signal out = test::runFloat(eq, in, 100);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(out[0][i], static_cast<float>(in[0][i])) << i;
    ASSERT_EQ(out[1][i], static_cast<float>(in[1][i])) << i;
  }
}

TEST(BuiltinEQ, ShelvesRaiseTheirBandsAsTheOnePoleSplitAllows) {
  BuiltinEQ low;
  low.setParam("Boost/Cut L", 6.0f);
  EXPECT_NEAR(sineGainDb(low, 20.0), 5.98, 0.02);
  EXPECT_LT(std::fabs(sineGainDb(low, 5000.0)), 0.2);

  BuiltinEQ high;
  high.setParam("Boost/Cut H", 6.0f);
  EXPECT_NEAR(sineGainDb(high, 20000.0), 4.3, 0.05);
  EXPECT_NEAR(sineGainDb(high, 100.0), 0.0, 0.01);
}

TEST(BuiltinEQ, MatchesTheDoublePrecisionModelWithEveryStageActive) {
  BuiltinEQ eq;
  RefEq ref;
  const struct {
    const char* key;
    float value;
    double RefEq::*field;
  } settings[] = {{"boost1", 7.5f, &RefEq::boost1},     {"bw1", 0.9f, &RefEq::bw1},
                  {"f1", 700.0f, &RefEq::f1},           {"boost2", -9.0f, &RefEq::boost2},
                  {"bw2", 2.2f, &RefEq::bw2},           {"f2", 4200.0f, &RefEq::f2},
                  {"boostl", 4.0f, &RefEq::boostL},     {"fl", 120.0f, &RefEq::fL},
                  {"boosth", -5.0f, &RefEq::boostH},    {"fh", 6000.0f, &RefEq::fH},
                  {"outputgain", -3.0f, &RefEq::outDb}, {"inputgain", 2.0f, &RefEq::inDb}};
  for (const auto& s : settings) {
    ASSERT_TRUE(eq.setParam(s.key, s.value));
    ref.*(s.field) = s.value;
  }
  const std::vector<double> in = fourTones(9600);
  const Signal out = test::runFloat(eq, {in}, 512);
  EXPECT_LT(test::maxDiff(out, {ref.run(in)}), 2e-5);
}

TEST(BuiltinEQ, ParameterChangesApplyFromTheNextBlockAndResetStartsAfreshAtTheNewRate) {
  BuiltinEQ eq;
  EXPECT_TRUE(eq.setParam("Frequency 1", 100.0f));
  EXPECT_EQ(eq.getParam("f1"), 200.0f);
  eq.setParam("Boost/Cut 1", 12.0f);
  EXPECT_NEAR(sineGainDb(eq, 200.0), 12.0, 0.05);

  RefEq ref;
  ref.f1 = 200.0, ref.boost1 = 12.0;
  const std::vector<double> in = fourTones(2400);
  // The narrow +12 dB bell at 200 Hz magnifies the float rounding more than other settings.
  const auto expectModel = [&](const char* step) {
    EXPECT_LT(test::maxDiff(test::runFloat(eq, {in}, 480), {ref.run(in)}), 1e-4) << step;
  };
  expectModel("first design");

  // The new stages take over at the next block, carrying the filter memories along; an empty
  // block in between changes nothing.
  ASSERT_TRUE(test::setParams(eq, {{"Boost/Cut 1", -6.0f},
                                   {"Bandwidth 1", 0.8f},
                                   {"Boost/Cut L", 5.0f},
                                   {"Frequency H", 3000.0f},
                                   {"Boost/Cut H", -8.0f}}));
  ref.boost1 = -6.0, ref.bw1 = 0.8f, ref.boostL = 5.0, ref.fH = 3000.0, ref.boostH = -8.0;
  eq.process(nullptr, nullptr, 0, 0);
  expectModel("after the change");

  eq.reset(44100.0, 256);
  EXPECT_EQ(eq.getParam("boost1"), -6.0f);
  ref.reset(44100.0);
  expectModel("after the reset");
}

TEST(BuiltinEQ, AtZeroDbItsFiltersRestAndAStageLeavingZeroStartsFromRest) {
  BuiltinEQ eq;
  ASSERT_TRUE(test::setParams(eq, {{"Input gain", 3.0f}, {"Output gain", -2.0f}}));
  const std::vector<double> tones = fourTones(4800);
  // Twice: at 0 dB everywhere only the gains apply (the ringing of earlier settings dropped at
  // once); then a shelf and a bell start from empty memories, like a fresh model.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(test::setParams(eq, {{"Boost/Cut L", 0.0f}, {"Boost/Cut 1", 0.0f}}));
    RefEq flat;
    flat.inDb = 3.0, flat.outDb = -2.0;
    EXPECT_LT(test::maxDiff(test::runFloat(eq, {tones}, 512), {flat.run(tones)}), 1e-6) << round;

    ASSERT_TRUE(test::setParams(eq, {{"Boost/Cut L", 5.0f}, {"Boost/Cut 1", -4.0f}}));
    RefEq fresh;
    fresh.inDb = 3.0, fresh.outDb = -2.0, fresh.boostL = 5.0, fresh.boost1 = -4.0;
    EXPECT_LT(test::maxDiff(test::runFloat(eq, {tones}, 512), {fresh.run(tones)}), 2e-5) << round;
  }
}

TEST(BuiltinEQ, ProcessesChannelZeroAndCopiesTheSecondChannel) {
  BuiltinEQ eq;
  eq.setParam("Boost/Cut 2", 10.0f);
  const Signal in = {test::sine(3000.0, 0.3, 1000), test::sine(3000.0, 0.3, 1000)};
  const Signal out = test::runFloat(eq, in);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out[1][i], static_cast<float>(in[1][i])) << i;
  EXPECT_GT(test::peakOf(out[0], 500, 1000), 0.9);
}

}  // namespace
}  // namespace brellow
