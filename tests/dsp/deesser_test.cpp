// The built-in de-esser.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/builtin_deesser.h"
#include "dsp/builtin_eq.h"
#include "tests/dsp/reference.h"

namespace brellow {
namespace {

using test::Signal;

// The de-esser in double precision with default settings unless changed. Like the processor, it
// designs its detector when the detection frequency changes and at every reset.
struct RefDeesser {
  double rate = 48000.0;
  double att = 2, rel = 80, knee = 2, ratio = 3, thr = -30, maxCut = 8, freq = 6000, width = 1.5;
  test::RefBiquad bp;
  double red = 0.0;
  double designedFreq = -1.0;

  // A new stream at `newRate`: the detector designed for it with cleared memories, no cut.
  void reset(double newRate) {
    rate = newRate;
    bp = {};
    bp.bandpass(freq, width, rate);
    designedFreq = freq;
    red = 0.0;
  }

  std::vector<double> run(const std::vector<double>& in) {
    if (freq != designedFreq) {
      bp.bandpass(freq, width, rate);
      designedFreq = freq;
    }
    const double aC = test::refSmooth(att, rate), rC = test::refSmooth(rel, rate);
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
  EXPECT_GE(cutDb, -8.0 - 1e-3);  // never more than "Max Boost/Cut"
  EXPECT_LT(cutDb, -7.0);

  RefDeesser ref;
  EXPECT_LT(test::maxDiff(out, {ref.run(in[0])}), 1e-4);
}

TEST(BuiltinDeesser, MatchesTheDoublePrecisionModelOnSibilantMaterial) {
  for (const test::Curve& c : {test::Curve{2.0f, 3.0f, -30.0f}, test::Curve{0.0f, 1.5f, -18.0f},
                               test::Curve{8.0f, 5.0f, -40.0f}}) {
    BuiltinDeesser d;
    ASSERT_TRUE(test::setCurve(d, c));
    ASSERT_TRUE(d.setParam("Release", 30.0f));
    RefDeesser ref;
    ref.knee = c.knee, ref.ratio = c.ratio, ref.thr = c.thr, ref.rel = 30.0;
    const std::vector<double> in = speechWithEsses(24000);
    const Signal out = test::runFloat(d, {in}, 512);
    EXPECT_LT(test::maxDiff(out, {ref.run(in)}), 1e-4) << c.knee;
  }
}

TEST(BuiltinDeesser, RedesignsTheDetectorOnANewDetectFrequencyOrAResetOnly) {
  BuiltinDeesser d;
  RefDeesser ref;
  const std::vector<double> ess = speechWithEsses(4500), tone = test::sine(4000.0, 0.3, 2400);
  const auto expectModel = [&](const std::vector<double>& in, const char* step) {
    EXPECT_LT(test::maxDiff(test::runFloat(d, {in}), {ref.run(in)}), 1e-4) << step;
  };
  expectModel(ess, "designed for 6 kHz at the first block");

  // A new width alone keeps the detector as it is.
  d.setParam("Target width", 4.0f);
  expectModel(ess, "new width");

  // A new frequency redesigns it with the new width at the next block; the memories stay.
  d.setParam("Detect Frequency", 4000.0f);
  ref.freq = 4000.0, ref.width = 4.0;
  d.process(nullptr, nullptr, 0, 0);
  expectModel(tone, "new frequency");

  // A reset designs it for the new rate with cleared memories and lifts the cut.
  d.reset(44100.0, 64);
  ref.reset(44100.0);
  expectModel(tone, "reset");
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
  EXPECT_GT(test::maxDiff({a[0]}, {ess}), 0.01);  // the material was being cut
}

TEST(BuiltinDeesser, APairGivesEachChannelExactlyWhatItWouldGiveAlone) {
  // The right channel's instance has settings of its own, and a NaN on it in block 3 clears
  // that instance only.
  BuiltinDeesser pairL, pairR, aloneL, aloneR;
  for (BuiltinDeesser* right : {&pairR, &aloneR}) {
    ASSERT_TRUE(right->setParam("Threshold", -40.0f));
    ASSERT_TRUE(right->setParam("Detect Frequency", 5000.0f));
  }
  const std::vector<double> ess = speechWithEsses(12000);
  const std::vector<double> tone = test::sine(5200.0, 0.6, 12000);
  std::vector<float> inL(600), inR(600), outL(600), outR(600), refL(600), refR(600);
  int at = 0;
  float largestCut = 0.0f;
  for (int block = 0; block < 20; ++block) {
    const int n = block % 2 == 0 ? 512 : 77;
    for (int i = 0; i < n; ++i) {
      inL[i] = static_cast<float>(ess[at + i]);
      inR[i] = static_cast<float>(tone[at + i]);
    }
    at += n;
    if (block == 3) inR[40] = std::numeric_limits<float>::quiet_NaN();
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    ASSERT_TRUE(pairL.processPair(pairR, in, out, n));
    float* refOut[2] = {refL.data(), refR.data()};
    aloneL.process(&in[0], &refOut[0], n, 1);
    aloneR.process(&in[1], &refOut[1], n, 1);
    // Bit for bit: NaN and the sign of zero included.
    ASSERT_EQ(std::memcmp(outL.data(), refL.data(), n * sizeof(float)), 0) << "block " << block;
    ASSERT_EQ(std::memcmp(outR.data(), refR.data(), n * sizeof(float)), 0) << "block " << block;
    for (int i = 0; i < n; ++i) largestCut = std::max(largestCut, std::fabs(inL[i] - outL[i]));
  }
  EXPECT_GT(largestCut, 0.01f);  // the left material was being cut

  // Another kind is no partner: nothing is written and the caller goes on alone.
  BuiltinEQ eq;
  std::fill(outL.begin(), outL.end(), 7.0f);
  float* in[2] = {inL.data(), inR.data()};
  float* out[2] = {outL.data(), outR.data()};
  EXPECT_FALSE(pairL.processPair(eq, in, out, 512));
  EXPECT_EQ(outL[0], 7.0f);
}

}  // namespace
}  // namespace brellow
