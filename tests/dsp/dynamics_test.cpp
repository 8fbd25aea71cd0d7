// The built-in gate, compressor and limiter.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/builtin_dynamics.h"
#include "dsp/channel_dispatch.h"
#include "tests/dsp/reference.h"

namespace brellow {
namespace {

using test::refDbToLin;
using test::refSmooth;
using test::Signal;

// Compares the float gate, compressor and limiter with models of the same processing in double
// precision. A model handles one block and keeps its gain or envelope in variables that the caller
// owns, so processor and model can be run through the same successive blocks and compared sample
// by sample. Some expectations are worked out by formula instead. The properties common to the
// three kinds run over a table that pairs each processor with a model at its default settings, and
// the last test covers the peak search on its own.
double framePeak(const Signal& in, size_t i) {
  double p = 0.0;
  for (const auto& ch : in) p = std::max(p, std::fabs(ch[i]));
  return p;
}

// The gate in double precision, one block.
Signal refGate(const Signal& in, double thrDb, double attMs, double relMs, double closeDb,
               double makeupDb, double& gain, double rate = 48000.0) {
  const double aC = refSmooth(attMs, rate), rC = refSmooth(relMs, rate);
  const double thr = refDbToLin(thrDb), floor = refDbToLin(closeDb), mk = refDbToLin(makeupDb);
  Signal out = in;
  for (size_t i = 0; i < in[0].size(); ++i) {
    // A peak exactly at the threshold opens the gate. Closed means `floor`, not silence.
    const double target = thr <= framePeak(in, i) ? 1.0 : floor;
    // The gain moves before it is applied, so the first sample of a block already has one step in
    // it. Falling uses the release, rising the attack.
    gain += (target - gain) * (target < gain ? rC : aC);
    // The makeup gain stands outside the smoothed gain and so takes effect at once.
    for (size_t c = 0; c < in.size(); ++c) out[c][i] = in[c][i] * gain * mk;
  }
  return out;
}

// The compressor in double precision, one block.
Signal refComp(const Signal& in, double attMs, double relMs, double knee, double ratio,
               double thrDb, double makeupDb, double& env, double& gr, double rate = 48000.0) {
  const double aC = refSmooth(attMs, rate), rC = refSmooth(relMs, rate);
  const double mk = refDbToLin(makeupDb);
  Signal out = in;
  for (size_t i = 0; i < in[0].size(); ++i) {
    const double level = test::refLinToDb(framePeak(in, i));
    // The level is smoothed in dB, not as an amplitude, and `env` carries on into the next block.
    env += (level - env) * (env < level ? aC : rC);
    double over = env - thrDb, target = 0.0;
    if (over > 0.0) {
      // Inside the knee the excess is bent: 2 dB over with a knee of 6 gives 5 * 5 / 12 = 2.08 dB.
      // With a knee of 0 this branch can't be taken, as `over` is positive here, so nothing is
      // divided by zero.
      if (knee > over) over = (over + 0.5 * knee) * (over + 0.5 * knee) / (2.0 * knee);
      // The reduction is negative dB. At 3:1, an excess of 10 dB gives -6.67 dB.
      target = -(1.0 - 1.0 / ratio) * over;
    }
    // A second smoothing, after the one of the level. The comparison looks reversed because more
    // reduction means a lower `gr`, and that direction is the attack.
    gr += (target - gr) * (target < gr ? aC : rC);
    const double g = refDbToLin(gr) * mk;
    for (size_t c = 0; c < in.size(); ++c) out[c][i] = in[c][i] * g;
  }
  return out;
}

// The limiter in double precision, one block.
Signal refLimiter(const Signal& in, double relMs, double inDb, double thrDb, double& gain,
                  double rate = 48000.0) {
  const double rC = refSmooth(relMs, rate), gIn = refDbToLin(inDb);
  const double ceiling = refDbToLin(thrDb);
  Signal out = in;
  for (size_t i = 0; i < in[0].size(); ++i) {
    const double peak = framePeak(in, i) * gIn;
    // Dividing only above the ceiling keeps a silent frame from dividing by zero.
    const double target = peak > ceiling ? ceiling / peak : 1.0;
    // Downwards the gain jumps, with no attack time, so the very sample that is too loud is
    // already held at the ceiling. Upwards it only approaches the target and does not pass it.
    gain = gain > target ? target : gain + (target - gain) * rC;
    for (size_t c = 0; c < in.size(); ++c) out[c][i] = in[c][i] * gIn * gain;
  }
  return out;
}

// Speech-like stereo test material: bursts of two tones at changing levels with quiet gaps,
// the right channel quieter, rounded to float. The loud bursts peak at 0.6 * `scale`.
Signal bursts(int frames, double scale = 1.0) {
  Signal s(2, std::vector<double>(frames));
  const auto a = test::sine(180.0, 1.0, frames), b = test::sine(2300.0, 1.0, frames);
  for (int i = 0; i < frames; ++i) {
    const int seg = i / 2400;
    // The levels of successive segments are 0.08, 0.6, quiet, 0.6, 0.08, quiet, and then repeat.
    // Loud stretches are thus entered both from a low level and from near silence, which exercises
    // attack and release.
    const double level = scale * (seg % 3 == 2 ? 0.0005 : (seg % 2 ? 0.6 : 0.08));
    // Rounded to float here so that the model gets exactly the samples the processor gets.
    s[0][i] = static_cast<float>(level * (0.7 * a[i] + 0.3 * b[i]));
    s[1][i] = static_cast<float>(0.5 * s[0][i]);
  }
  return s;
}

// Runs `in` through `p` and `model` in the same blocks.
template <class P, class Model>
double maxDiffInBlocks(P& p, const Signal& in, int block, Model&& model) {
  double worst = 0.0;
  const int frames = static_cast<int>(in[0].size());
  for (int start = 0; start < frames; start += block) {
    // The last block may be shorter: 24000 frames in blocks of 512 leave 448.
    const int n = std::min(block, frames - start);
    Signal part(in.size());
    for (size_t c = 0; c < in.size(); ++c)
      part[c].assign(in[c].begin() + start, in[c].begin() + start + n);
    // Each block goes through both sides once and in order. The model sees only this part, so it
    // has to keep its state between calls.
    worst = std::max(worst, test::maxDiff(test::runFloat(p, part, n), model(part)));
  }
  return worst;
}

TEST(BuiltinGate, MatchesTheDoublePrecisionModel) {
  BuiltinGate gate;
  ASSERT_TRUE(test::setParams(gate, {{"Threshold", -30.0f},
                                     {"Attack", 1.0f},
                                     {"Release", 40.0f},
                                     {"Max gate close", -45.0f},
                                     {"Makeup", 2.0f}}));
  // Lives outside the lambda so that it lasts across blocks, and starts at 1 because a fresh gate
  // starts open.
  double g = 1.0;
  const double diff = maxDiffInBlocks(gate, bursts(24000), 512, [&](const Signal& part) {
    return refGate(part, -30.0, 1.0, 40.0, -45.0, 2.0, g);
  });
  EXPECT_LT(diff, 1e-5);
}

TEST(BuiltinGate, ClosesUnderTheThresholdWithTheReleaseTimeAndHoldsOpenInMode1) {
  // A steady -80 dB input, far under the -50 dB threshold: the output shows the gain.
  const int n = 4800;
  // 1e-4 has no exact float value, so the expectations use the rounded one that the gate really
  // receives.
  const double quiet = static_cast<float>(1e-4);
  const Signal steady(2, std::vector<double>(n, quiet));
  BuiltinGate gate;
  const Signal out = test::runFloat(gate, steady, n);
  // The default release of 150 ms and the default closing level of -40 dB, which is 0.01.
  const double rC = refSmooth(150.0, 48000.0), floor = 0.01;
  // Every sample leaves 1 - rC of the distance to the floor. The last sample, index n - 1, has had
  // n such steps, as the gain moves before it is applied.
  const double closing = floor + (1.0 - floor) * std::pow(1.0 - rC, n);
  EXPECT_NEAR(out[0][n - 1], quiet * closing, quiet * 1e-5);
  EXPECT_NEAR(out[1][n - 1], quiet * closing, quiet * 1e-5);

  // Closed all the way by a fast release, then held open: it opens with the attack time.
  BuiltinGate held;
  ASSERT_TRUE(test::setParams(held, {{"Release", 0.1f}}));
  test::runFloat(held, Signal(2, std::vector<double>(n, 0.0)));
  // Set without a reset, so the gate goes on from its closed gain. The input stays under the
  // threshold, so only the mode can open it.
  ASSERT_TRUE(test::setParams(held, {{"Mode open/shut", 1.0f}, {"Makeup", 6.0f}}));
  const Signal o = test::runFloat(held, Signal(2, std::vector<double>(9600, quiet)));
  const double aC = refSmooth(2.0, 48000.0);
  // One attack step up from 0.01, with the 6 dB of makeup already applied in full.
  EXPECT_NEAR(o[0][0], quiet * (floor + (1.0 - floor) * aC) * refDbToLin(6.0), 1e-9);
  // In float the approach stalls a few steps below 1, where (1 - gain)*aC rounds away.
  EXPECT_NEAR(o[0][9599], quiet * refDbToLin(6.0), 1e-9);
  EXPECT_NEAR(o[1][9599], quiet * refDbToLin(6.0), 1e-9);
}

TEST(BuiltinComp, SettlesAtTheRatioOfAConstantLevel) {
  BuiltinComp comp;
  const double in = refDbToLin(-10.0);
  Signal square(2, std::vector<double>(96000));
  for (int i = 0; i < 96000; ++i) {
    // A square wave has the same magnitude in every sample, so the detector sees a steady -10 dB
    // while the signal still changes sign.
    square[0][i] = square[1][i] = static_cast<float>((i / 50) % 2 ? in : -in);
  }
  const Signal out = test::runFloat(comp, square, 512);
  double env = -120.0, gr = 0.0;
  EXPECT_LT(test::maxDiff(out, refComp(square, 10.0, 120.0, 3.0, 3.0, -20.0, 4.0, env, gr)), 1e-5);
  // The level is 10 dB over the -20 dB threshold and beyond the 3 dB knee, so 3:1 takes off 20/3
  // dB. With 4 dB of makeup it settles at -12.67 dB, about 0.233.
  EXPECT_NEAR(std::fabs(out[0].back()), refDbToLin(-10.0 - 20.0 / 3.0 + 4.0), 1e-5);
  EXPECT_NEAR(std::fabs(out[1].back()), refDbToLin(-10.0 - 6.67 + 4.0), 1e-3);

  // At 1:1 only the makeup gain is applied.
  BuiltinComp unity;
  // 1 - 1/1 is 0, so no excess can produce a reduction, however loud the bursts are.
  unity.setParam("Ratio", 1.0f);
  const Signal in2 = bursts(9600);
  const Signal o = test::runFloat(unity, in2);
  for (int i = 0; i < 9600; ++i) {
    ASSERT_NEAR(o[0][i], in2[0][i] * refDbToLin(4.0), 1e-6 * std::fabs(in2[0][i])) << i;
  }
}

TEST(BuiltinComp, MatchesTheDoublePrecisionModelThroughTheKnee) {
  // A Curve is knee, ratio and threshold. The first has no knee at all; in the last the bursts
  // peak at about -4.4 dB, at most 3.6 dB over the threshold, and so never leave the 8 dB knee.
  for (const test::Curve& c : {test::Curve{0.0f, 4.0f, -24.0f}, test::Curve{6.0f, 3.0f, -18.0f},
                               test::Curve{8.0f, 20.0f, -8.0f}}) {
    BuiltinComp comp;
    ASSERT_TRUE(test::setCurve(comp, c));
    ASSERT_TRUE(test::setParams(comp, {{"Attack", 3.0f}, {"Release", 60.0f}}));
    // Fresh for each curve, like the new compressor: the level starts at -120 dB with no
    // reduction.
    double env = -120.0, gr = 0.0;
    const double diff = maxDiffInBlocks(comp, bursts(24000), 480, [&](const Signal& part) {
      return refComp(part, 3.0, 60.0, c.knee, c.ratio, c.thr, 4.0, env, gr);
    });
    EXPECT_LT(diff, 1e-5) << c.knee;
  }
}

TEST(BuiltinLimiter, KeepsEverySampleUnderTheCeiling) {
  BuiltinLimiter lim;
  const Signal sine = {test::sine(1000.0, 1.0, 48000), test::sine(1000.0, 1.0, 48000)};
  const Signal out = test::runFloat(lim, sine, 512);
  const double ceiling = refDbToLin(-1.0);
  EXPECT_LE(test::peakOf(out[0], 0, 48000), ceiling * (1.0 + 1e-6));
  // The lower bound matters as well: a limiter that turned everything far down would pass the
  // check above.
  EXPECT_GT(test::peakOf(out[0], 0, 48000), ceiling * 0.999);

  // Under the ceiling only the input gain is applied.
  BuiltinLimiter boosted;
  // 6 dB roughly doubles the 0.1 sine to 0.2, well under the ceiling of about 0.89.
  boosted.setParam("Input Gain", 6.0f);
  const Signal quiet = {test::sine(440.0, 0.1, 4800)};
  const Signal q = test::runFloat(boosted, quiet);
  for (int i = 0; i < 4800; ++i) ASSERT_NEAR(q[0][i], quiet[0][i] * refDbToLin(6.0), 1e-6) << i;
}

TEST(BuiltinLimiter, ComesBackExactlyToRestAfterAPeak) {
  // A limiter that caught a peak and released it treats quiet material exactly as one that
  // never limited: its gain does not stay a few units in the last place under 1.
  for (float releaseMs : {1.0f, 25.0f, 100.0f}) {
    BuiltinLimiter used, fresh;
    for (BuiltinLimiter* lim : {&used, &fresh})
      ASSERT_TRUE(test::setParams(*lim, {{"Input Gain", 6.0f}, {"Release", releaseMs}}));
    // At +6 dB the sine peaks near 2, which pulls the gain down to about 0.45.
    test::runFloat(used, {test::sine(1000.0, 1.0, 4800)}, 512);
    // Two seconds at 48 kHz, twenty times the longest release tried, under the ceiling throughout
    // so that the gain can only recover.
    test::runFloat(used, {test::sine(440.0, 0.05, 96000)}, 512);
    const Signal quiet = {test::sine(440.0, 0.05, 4800)};
    // Compared for equality, not within a tolerance: a gain only just under 1 could change the
    // last bit of some samples.
    EXPECT_EQ(test::runFloat(used, quiet, 512), test::runFloat(fresh, quiet, 512)) << releaseMs;
  }
}

TEST(BuiltinLimiter, MatchesTheDoublePrecisionModel) {
  BuiltinLimiter lim;
  ASSERT_TRUE(
      test::setParams(lim, {{"Input Gain", 9.0f}, {"Threshold", -3.0f}, {"Release", 10.0f}}));
  // With 9 dB of input gain the loud bursts reach about 1.69 against a ceiling of 0.71 and the
  // soft ones only 0.23, so the gain is pulled down and released in turn.
  double g = 1.0;
  const double diff = maxDiffInBlocks(lim, bursts(24000), 512, [&](const Signal& part) {
    return refLimiter(part, 10.0, 9.0, -3.0, g);
  });
  EXPECT_LT(diff, 1e-5);
}

// Runs successive blocks through one model instance with its own state.
using Model = std::function<Signal(const Signal&)>;

// A dynamics processor with its default settings, and its model with those settings, fresh at
// a given rate.
struct DynamicsKind {
  const char* name;
  // Plain function pointers, which the lambdas in the table can become because they capture
  // nothing.
  std::unique_ptr<IPlugin> (*make)();
  Model (*model)(double rate);
};

const DynamicsKind kDynamicsKinds[] = {
    {"gate", [] { return std::unique_ptr<IPlugin>(std::make_unique<BuiltinGate>()); },
     [](double rate) -> Model {
       // The state lives in the returned lambda, which has to be mutable to update it. Each call
       // of `model` therefore gives a model at rest.
       return [rate, g = 1.0](const Signal& in) mutable {
         return refGate(in, -50.0, 2.0, 150.0, -40.0, 0.0, g, rate);
       };
     }},
    {"comp", [] { return std::unique_ptr<IPlugin>(std::make_unique<BuiltinComp>()); },
     [](double rate) -> Model {
       return [rate, env = -120.0, gr = 0.0](const Signal& in) mutable {
         return refComp(in, 10.0, 120.0, 3.0, 3.0, -20.0, 4.0, env, gr, rate);
       };
     }},
    {"limiter", [] { return std::unique_ptr<IPlugin>(std::make_unique<BuiltinLimiter>()); },
     [](double rate) -> Model {
       return [rate, g = 1.0](const Signal& in) mutable {
         return refLimiter(in, 25.0, 0.0, -1.0, g, rate);
       };
     }},
};

TEST(DynamicsProcessors, LinkTheChannels) {
  // A loud left channel turns the quiet right one down (or the gate up) by the same gain.
  Signal in(2, std::vector<double>(4800));
  const auto loud = test::sine(300.0, 0.95, 4800);
  for (int i = 0; i < 4800; ++i) {
    in[0][i] = static_cast<float>(loud[i]);
    // 60 dB down, under the gate's -50 dB threshold: on its own this channel would let the gate
    // close.
    in[1][i] = static_cast<float>(loud[i] * 0.001);
  }
  for (const DynamicsKind& kind : kDynamicsKinds) {
    const auto p = kind.make();
    const Signal out = test::runFloat(*p, in);
    for (int i = 0; i < 4800; i += 7) {
      // At a zero crossing both inputs are 0 and the gain can't be found by division.
      if (in[0][i] == 0.0) continue;
      ASSERT_NEAR(out[1][i] / in[1][i], out[0][i] / in[0][i], 1e-4) << kind.name << " " << i;
    }
  }
}

TEST(DynamicsProcessors, IgnoreEmptyBlocksAndStartAfreshAtTheNewRateAfterAReset) {
  // Loud enough for every processor to act; each part ends quietly, the gate half closed and
  // the compressor and limiter still recovering.
  const Signal material = bursts(14400, 2.0);
  for (const DynamicsKind& kind : kDynamicsKinds) {
    SCOPED_TRACE(kind.name);
    const auto p = kind.make();
    // Keeps its state across the calls of expectModel, just as the processor does.
    Model model = kind.model(48000.0);
    const auto expectModel = [&](const char* step) {
      EXPECT_LT(test::maxDiff(test::runFloat(*p, material), model(material)), 1e-5) << step;
    };
    expectModel("first part");

    float sentinel[2] = {7.0f, 7.0f};
    float* ptrs[2] = {&sentinel[0], &sentinel[1]};
    // With no frames nothing may be written, though the pointers are valid and input and output
    // are the same.
    p->process(ptrs, ptrs, 0, 2);
    EXPECT_EQ(sentinel[0], 7.0f);
    EXPECT_EQ(sentinel[1], 7.0f);
    // Goes on from the state the first part left, so an empty block that cleared or advanced that
    // state would show here.
    expectModel("after an empty block");

    p->reset(44100.0, 128);
    // expectModel holds `model` by reference, so it now uses this fresh one at 44.1 kHz. Old gain
    // or coefficients kept through the reset would show as a difference.
    model = kind.model(44100.0);
    expectModel("after the reset");
  }
}

TEST(LargestFramePeak, IsTheLargestMagnitudeOfAnySampleWithNaNsPassedOver) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<std::vector<float>> channels;
    float expected;
  };
  const std::vector<Case> cases = {
      {"no frames", {{}, {}}, 0.0f},
      {"silence, negative zero", {{0.0f, -0.0f, 0.0f}}, 0.0f},
      {"negative peak on the right, odd length",
       {{0.1f, -0.2f, 0.3f, 0.0f, 0.25f}, {0.0f, 0.0f, 0.0f, -0.75f, 0.5f}},
       0.75f},
      {"smallest denormal", {{0.0f, -1e-45f}}, 1e-45f},
      {"NaNs passed over", {{kNaN, 0.5f, -kNaN}, {0.25f, kNaN, 0.0f}}, 0.5f},
      {"only NaNs", {{kNaN, kNaN}}, 0.0f},
      {"negative infinity", {{0.5f, -kInf}, {kNaN, 1.0f}}, kInf},
      {"third channel", {{0.1f}, {0.2f}, {-3e38f}}, 3e38f},
  };
  for (const Case& c : cases) {
    std::vector<const float*> in;
    for (const std::vector<float>& ch : c.channels) in.push_back(ch.data());
    // Taken from the first channel, so the channels of a case need the same length.
    const int frames = static_cast<int>(c.channels[0].size());
    EXPECT_EQ(detail::largestFramePeak(in.data(), frames, static_cast<int>(in.size())),
              c.expected)
        << c.what;
  }
  // A long block: the largest sample anywhere, in a run that fills every vector lane.
  std::vector<float> left(1027), right(1027);
  for (int i = 0; i < 1027; ++i) {
    left[i] = 0.001f * static_cast<float>(i % 97);
    right[i] = -0.002f * static_cast<float>(i % 89);
  }
  // The last sample of an odd length lies beyond any whole group of 2, 4, 8 or 16, so it is found
  // only if the remainder is searched too.
  right[1026] = -0.9f;
  const float* in[2] = {left.data(), right.data()};
  EXPECT_EQ(detail::largestFramePeak(in, 1027, 2), 0.9f);
  // One frame fewer leaves the 0.9 outside, and it must not be read. The largest is then 0.176
  // from the right channel, as the left reaches only 0.096.
  EXPECT_EQ(detail::largestFramePeak(in, 1026, 2), 0.002f * 88.0f);
}

}  // namespace
}  // namespace brellow
