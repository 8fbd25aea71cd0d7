// Loudness against the reference signals of the loudness standard, the gating blocks, the rate
// conversion, sample and true peak, the K-weighting helper and levelling.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "builtin.h"
#include "chain.h"

using brellow::Chain;
using brellow::ChainSlot;

namespace {

constexpr double kPi = 3.14159265358979323846;

// `seconds` of a sine at `dbfs` (peak) and `hz`, appended to `out`.
void appendSine(std::vector<float>& out, double seconds, double dbfs, double hz,
                double rate = 48000.0, double phase = 0.0) {
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  const long n = std::lround(seconds * rate);
  const std::size_t start = out.size();
  for (long i = 0; i < n; ++i)
    out.push_back(static_cast<float>(
        amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(start + i) / rate + phase)));
}

double stereo(const Chain& chain, std::vector<float>& samples) {
  float* ch[2] = {samples.data(), samples.data()};
  return chain.measureLoudness(ch, static_cast<int>(samples.size()), 2);
}

double mono(const Chain& chain, std::vector<float>& samples) {
  float* ch[1] = {samples.data()};
  return chain.measureLoudness(ch, static_cast<int>(samples.size()), 1);
}

}  // namespace

TEST(Loudness, A997HzFullScaleSineReadsZeroOnTwoChannelsAndMinus3OnOne) {
  Chain chain;
  for (double seconds : {1.0, 0.3}) {  // gated blocks, and the short path below 400 ms
    std::vector<float> sine;
    appendSine(sine, seconds, 0.0, 997.0);
    EXPECT_NEAR(stereo(chain, sine), 0.0, 0.01) << seconds;
    EXPECT_NEAR(mono(chain, sine), -3.01, 0.01) << seconds;
  }
}

TEST(Loudness, ReferenceProgrammesOfTheStandardMeasureMinus23) {
  Chain chain;
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> parts;  // seconds, dBFS of a 1 kHz sine
  };
  const Case cases[] = {
      {"steady", {{20, -23}}},
      {"relative gate", {{10, -36}, {60, -23}, {10, -36}}},
      {"absolute gate", {{10, -72}, {60, -23}, {10, -72}}},
  };
  for (const Case& c : cases) {
    std::vector<float> programme;
    for (const auto& [seconds, level] : c.parts) appendSine(programme, seconds, level, 1000.0);
    EXPECT_NEAR(stereo(chain, programme), -23.0, 0.1) << c.what;
  }
}

TEST(Loudness, SilenceAndEmptyBuffersHaveNoLevel) {
  Chain chain;
  std::vector<float> silence(48000, 0.0f);
  float* ch[2] = {silence.data(), silence.data()};
  EXPECT_EQ(chain.measureLoudness(ch, 48000, 2), -120.0);
  EXPECT_EQ(chain.measureLoudness(ch, 1000, 2), -120.0);
  EXPECT_EQ(chain.measureLoudness(ch, 0, 2), -120.0);
  EXPECT_NEAR(chain.measurePeakDb(ch, 48000, 2), -180.0, 1e-9);
  EXPECT_NEAR(chain.measureTruePeak(ch, 48000, 2), -180.0, 1e-9);
  EXPECT_NEAR(chain.measurePeakDb(ch, 0, 2), -180.0, 1e-9);
  EXPECT_NEAR(chain.measureTruePeak(ch, 0, 2), -180.0, 1e-9);
}

TEST(Loudness, GatingBlocksLieWhollyInsideTheBuffer) {
  // Silence with a loud tail after 19200 samples: the tail only counts once a second block
  // (4800 to 24000) fits.
  Chain chain;
  for (const auto& [frames, measured] : {std::pair{23999, false}, std::pair{24000, true}}) {
    std::vector<float> buffer(static_cast<std::size_t>(frames), 0.0f);
    for (int i = 19200; i < frames; ++i)
      buffer[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(i * 0.13));
    EXPECT_EQ(stereo(chain, buffer) > -70.0, measured) << frames;
  }
  std::vector<float> block;
  appendSine(block, 0.4, 0.0, 997.0);  // exactly one block
  EXPECT_NEAR(stereo(chain, block), 0.0, 0.01);
}

TEST(Loudness, OtherRatesAreConvertedTo48kHzFirst) {
  std::vector<float> sine16k;
  appendSine(sine16k, 2.0, 0.0, 997.0, 16000.0);
  Chain chain;
  chain.sampleRate = 16000.0;
  EXPECT_NEAR(stereo(chain, sine16k), 0.0, 0.15);  // linear interpolation costs a little
  chain.sampleRate = 48000.0;  // taken as 48 kHz the tone is 2991 Hz, which weighs more
  EXPECT_GT(stereo(chain, sine16k), 1.0);

  std::vector<float> sine;
  appendSine(sine, 1.0, -10.0, 997.0);
  const double at48k = stereo(chain, sine);
  for (double nearly : {47999.5, 48000.8}) {
    chain.sampleRate = nearly;
    EXPECT_EQ(stereo(chain, sine), at48k) << nearly;
  }
  chain.sampleRate = 44100.0;
  EXPECT_NE(stereo(chain, sine), at48k);
}

TEST(TruePeak, FindsPeaksBetweenSamples) {
  Chain chain;
  struct Case {
    double hz, phaseDegrees, amplitudeDb;
  };
  const Case cases[] = {
      {12000.0, 45.0, -6.0206},  // samples at -9 dBFS, true peak -6 dBTP
      {12000.0, 0.0, -6.0206},   // samples on the peaks
      {11025.0, 30.0, -1.0},
      {997.0, 0.0, -3.0},
      {17000.0, 60.0, -12.0},
  };
  for (const Case& c : cases) {
    std::vector<float> sine;
    appendSine(sine, 0.1, c.amplitudeDb, c.hz, 48000.0, c.phaseDegrees * kPi / 180.0);
    float* ch[2] = {sine.data(), sine.data()};
    const double truePeak = chain.measureTruePeak(ch, static_cast<int>(sine.size()), 2);
    EXPECT_LE(truePeak, c.amplitudeDb + 0.2) << c.hz << " Hz";
    EXPECT_GE(truePeak, c.amplitudeDb - 0.4) << c.hz << " Hz";
  }
  std::vector<float> quarter;
  appendSine(quarter, 0.1, -6.0206, 12000.0, 48000.0, kPi / 4);
  float* ch[1] = {quarter.data()};
  EXPECT_NEAR(chain.measurePeakDb(ch, static_cast<int>(quarter.size()), 1), -9.03, 0.01);
}

TEST(SamplePeak, IsTheLargestMagnitudeOfAnyChannel) {
  Chain chain;
  std::vector<float> left = {0.1f, -0.2f, 0.05f}, right = {0.0f, 0.3f, -0.5f};
  float* ch[2] = {left.data(), right.data()};
  EXPECT_NEAR(chain.measurePeakDb(ch, 3, 2), -6.0206, 1e-3);
  EXPECT_NEAR(chain.measurePeakDb(ch, 3, 1), -13.979, 1e-3);
}

TEST(KWeightedPower, StreamsWithItsStateAndStride) {
  std::vector<float> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(std::sin(i * 0.3));
  Chain::KState whole, parts;
  const double once = Chain::kWeightedPower(samples.data(), 1000, whole, 1);
  const double split = Chain::kWeightedPower(samples.data(), 400, parts, 1) +
                       Chain::kWeightedPower(samples.data() + 400, 600, parts, 1);
  EXPECT_NEAR(once, split, 1e-9 * once);
  EXPECT_EQ(whole.z1, parts.z1);

  // Every second sample of an interleaved buffer is the same as the plain channel.
  std::vector<float> interleaved;
  for (float x : samples) {
    interleaved.push_back(x);
    interleaved.push_back(-7.0f);
  }
  Chain::KState strided, plain;
  EXPECT_EQ(Chain::kWeightedPower(interleaved.data(), 1000, strided, 2),
            Chain::kWeightedPower(samples.data(), 1000, plain, 1));

  Chain::KState untouched;
  untouched.x1 = 5.0;
  EXPECT_EQ(Chain::kWeightedPower(samples.data(), 0, untouched, 1), 0.0);
  EXPECT_EQ(untouched.x1, 5.0);
}

namespace {

Chain levelChain(bool withComp, bool withLimiter) {
  Chain chain;
  auto add = [&](const char* id) {
    ChainSlot slot;
    slot.id = id;
    slot.plugins.push_back(brellow::createBuiltin(id));
    chain.slots.push_back(std::move(slot));
  };
  add("zgt2");
  if (withComp) add("zcp2");
  if (withLimiter) add("zmx2");
  return chain;
}

float param(Chain& chain, const char* id, const char* key) {
  for (ChainSlot& slot : chain.slots)
    if (slot.id == id) return slot.plugins[0]->getParam(key);
  return NAN;
}

}  // namespace

TEST(AutoLevel, SplitsTheWantedGainBetweenMakeupAndLimiterInput) {
  struct Case {
    double measured;
    float makeupAdded;
    float inputGain;
  };
  const Case cases[] = {
      {-22.0, 3.0f, 3.0f}, {-10.0, 0.0f, -6.0f}, {-40.0, 6.0f, 6.0f}, {-15.0, 0.0f, -1.0f},
      {-19.0, 0.0f, 3.0f}, {-25.0, 6.0f, 3.0f},  {-31.0, 6.0f, 6.0f}, {-16.0, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    Chain chain = levelChain(true, true);
    const float makeupBefore = param(chain, "zcp2", "Makeup");  // the built-in's 4 dB
    EXPECT_FLOAT_EQ(static_cast<float>(chain.autoLevel(c.measured)), c.inputGain) << c.measured;
    EXPECT_FLOAT_EQ(param(chain, "zcp2", "Makeup"), makeupBefore + c.makeupAdded) << c.measured;
    EXPECT_FLOAT_EQ(param(chain, "zmx2", "Input Gain"), c.inputGain) << c.measured;
    // Applied twice, the makeup adds up while the limiter input is set again.
    chain.autoLevel(c.measured);
    EXPECT_FLOAT_EQ(param(chain, "zcp2", "Makeup"), makeupBefore + 2 * c.makeupAdded);
    EXPECT_FLOAT_EQ(param(chain, "zmx2", "Input Gain"), c.inputGain);
  }
}

TEST(AutoLevel, TouchesOnlyTheSlotsThatExist) {
  Chain onlyComp = levelChain(true, false);
  EXPECT_EQ(onlyComp.autoLevel(-40.0), 6.0);
  EXPECT_FLOAT_EQ(param(onlyComp, "zcp2", "Makeup"), 10.0f);
  Chain onlyLimiter = levelChain(false, true);
  EXPECT_EQ(onlyLimiter.autoLevel(-40.0), 6.0);
  EXPECT_FLOAT_EQ(param(onlyLimiter, "zmx2", "Input Gain"), 6.0f);
  Chain neither = levelChain(false, false);
  EXPECT_EQ(neither.autoLevel(-10.0), -6.0);
  EXPECT_FLOAT_EQ(param(neither, "zgt2", "Threshold"), -50.0f);
  Chain empty;
  EXPECT_EQ(empty.autoLevel(-40.0), 0.0);
}
