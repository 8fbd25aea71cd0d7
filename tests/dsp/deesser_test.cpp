// The built-in de-esser.

#include <gtest/gtest.h>

#include <cmath>

#include "builtin_deesser.h"
#include "reference.h"

namespace brellow {
namespace {

using test::Signal;

// The de-esser in double precision with default settings unless changed.
struct RefDeesser {
  double att = 2, rel = 80, knee = 2, ratio = 3, thr = -30, maxCut = 8, freq = 6000, width = 1.5;
  test::RefBiquad bp;
  double red = 0.0;
  bool designed = false;

  std::vector<double> run(const std::vector<double>& in) {
    if (!designed) {
      bp.bandpass(freq, width, 48000.0);
      designed = true;
    }
    const double aC = test::refSmooth(att, 48000.0), rC = test::refSmooth(rel, 48000.0);
    std::vector<double> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const double x = in[i], b = bp.run(x);
      double over = test::refLinToDb(std::fabs(b)) - thr, target = 0.0;
      if (over > 0.0) {
        const double t = 0.5 * knee + over;
        if (t > 0.0 && knee > over) over = t * t / (2.0 * knee);
        target = std::min((1.0 - 1.0 / ratio) * over, maxCut);
      }
      red += (target - red) * (red < target ? aC : rC);
      out[i] = x - (1.0 - std::pow(10.0, -red / 20.0)) * b;
    }
    return out;
  }
};

// Sibilant-like material: a low tone throughout, bursts of 5-7 kHz tones some of the time.
std::vector<double> speechWithEsses(int frames) {
  std::vector<double> s(frames);
  const auto low = test::sine(150.0, 0.4, frames), s1 = test::sine(5500.0, 1.0, frames),
             s2 = test::sine(6800.0, 1.0, frames);
  for (int i = 0; i < frames; ++i) {
    const int seg = i / 1500;
    const double ess = seg % 3 == 1 ? 0.25 : (seg % 3 == 2 ? 0.02 : 0.0);
    s[i] = static_cast<float>(low[i] + ess * (s1[i] + s2[i]));
  }
  return s;
}

TEST(BuiltinDeesser, LeavesSignalsWithoutEnergyInTheBandUntouched) {
  BuiltinDeesser d;
  const Signal in = {test::sine(100.0, 0.5, 9600)};
  const Signal out = test::runFloat(d, in);
  EXPECT_EQ(d.reductionDb, 0.0f);
  for (int i = 0; i < 9600; ++i) ASSERT_EQ(out[0][i], static_cast<float>(in[0][i])) << i;

  BuiltinDeesser off;
  off.setParam("Max Boost/Cut", 0.0f);
  const Signal ess = {speechWithEsses(9600)};
  const Signal o = test::runFloat(off, ess);
  for (int i = 0; i < 9600; ++i) ASSERT_EQ(o[0][i], static_cast<float>(ess[0][i])) << i;
}

TEST(BuiltinDeesser, CutsALoudToneInTheBandByAboutTheMaximum) {
  BuiltinDeesser d;
  const int n = 48000;
  const Signal in = {test::sine(6000.0, 0.5, n)};
  const Signal out = test::runFloat(d, in, 512);
  const double cutDb = 20.0 * std::log10(test::peakOf(out[0], n / 2, n) / 0.5);
  EXPECT_GT(cutDb, -8.5);
  EXPECT_LT(cutDb, -7.0);
  EXPECT_LE(d.reductionDb, 8.0f);

  RefDeesser ref;
  EXPECT_LT(test::maxDiff(out, {ref.run(in[0])}), 1e-4);
}

TEST(BuiltinDeesser, MatchesTheDoublePrecisionModelOnSibilantMaterial) {
  struct Case {
    float knee, ratio, thr;
  };
  for (const Case& c :
       {Case{2.0f, 3.0f, -30.0f}, Case{0.0f, 1.5f, -18.0f}, Case{8.0f, 5.0f, -40.0f}}) {
    BuiltinDeesser d;
    d.setParam("Knee", c.knee);
    d.setParam("Ratio", c.ratio);
    d.setParam("Threshold", c.thr);
    d.setParam("Release", 30.0f);
    RefDeesser ref;
    ref.knee = c.knee, ref.ratio = c.ratio, ref.thr = c.thr, ref.rel = 30.0;
    const std::vector<double> in = speechWithEsses(24000);
    const Signal out = test::runFloat(d, {in}, 512);
    EXPECT_LT(test::maxDiff(out, {ref.run(in)}), 1e-4) << c.knee;
    EXPECT_NEAR(d.reductionDb, ref.red, 1e-3) << c.knee;
  }
}

TEST(BuiltinDeesser, RedesignsOnANewDetectFrequencyOrAResetOnly) {
  BuiltinDeesser d;
  EXPECT_EQ(d.designedFreqHz, -1.0f);
  d.process(nullptr, nullptr, 0, 0);
  EXPECT_EQ(d.designedFreqHz, 6000.0f);
  Biquad expected;
  expected.setBandpass(6000.0f, 1.5f, 48000.0);
  EXPECT_EQ(d.detector.b0, expected.b0);

  float x[8] = {0.3f, -0.2f, 0.1f, 0.4f, 0.3f, -0.2f, 0.1f, 0.4f}, y[8];
  float* in[1] = {x};
  float* out[1] = {y};
  d.process(in, out, 8, 1);
  const float z1 = d.detector.z1;

  d.setParam("Target width", 4.0f);
  d.process(in, out, 0, 1);
  EXPECT_EQ(d.detector.b0, expected.b0);

  d.setParam("Detect Frequency", 4000.0f);
  d.process(in, out, 0, 1);
  expected.setBandpass(4000.0f, 4.0f, 48000.0);
  EXPECT_EQ(d.detector.b0, expected.b0);
  EXPECT_EQ(d.detector.a1, expected.a1);
  EXPECT_EQ(d.detector.z1, z1);

  d.reductionDb = 3.0f;
  d.reset(44100.0, 64);
  expected.setBandpass(4000.0f, 4.0f, 44100.0);
  EXPECT_EQ(d.detector.a1, expected.a1);
  EXPECT_EQ(d.detector.z1, 0.0f);
  EXPECT_EQ(d.detector.z2, 0.0f);
  EXPECT_EQ(d.reductionDb, 0.0f);
  EXPECT_EQ(d.designedFreqHz, 4000.0f);
}

TEST(BuiltinDeesser, ReportedOnlySwitchesChangeNothingAndTheSecondChannelIsCopied) {
  const std::vector<double> ess = speechWithEsses(6000);
  const Signal in = {ess, test::sine(6000.0, 0.7, 6000)};
  BuiltinDeesser plain, switched;
  switched.setParam("Target Frequency", 2000.0f);
  switched.setParam("Boost / Cut", 1.0f);
  switched.setParam("Peak", 0.0f);
  EXPECT_EQ(switched.getParam("targetfreq"), 2000.0f);
  EXPECT_EQ(switched.getParam("boostcut"), 1.0f);
  EXPECT_EQ(switched.getParam("togglepeak"), 0.0f);
  const Signal a = test::runFloat(plain, in), b = test::runFloat(switched, in);
  EXPECT_EQ(a, b);
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(a[1][i], static_cast<float>(in[1][i])) << i;
  EXPECT_GT(plain.reductionDb, 0.0f);
}

}  // namespace
}  // namespace brellow
