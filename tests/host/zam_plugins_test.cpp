// Hosting the installed zam VST3 plug-ins: the five a podcast chain uses, loaded by class name,
// their layouts, parameters, latency and sound.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "host/vst3_plugin.h"
#include "tests/support/test_support.h"

using brellow::ParamInfo;
using brellow::Vst3Plugin;

namespace {

// Runs the installed zam plug-ins through Vst3Plugin and judges them by their reported data and
// their sound. loadZam activates each at this rate with 512-frame blocks, and the signal helpers
// compute their tones from the same rate, so the two must agree. Sound is mostly tested by
// comparison: two fresh instances get matching signals, and their levels or samples are set
// against each other. Plug-ins carry state from block to block, so both sides must receive the
// same history.
constexpr double kRate = 48000.0;

// Bundle and class name are separate so that tests can vary the case of the class. A failed load
// is recorded but does not stop the caller, which gets null and has to check before using it.
std::unique_ptr<Vst3Plugin> loadZam(const std::string& name, const std::string& className) {
  const std::string path = "/usr/lib/vst3/" + name + ".vst3";
  std::string error;
  auto plugin = Vst3Plugin::load(path, className, kRate, 512, error);
  EXPECT_TRUE(plugin) << error;
  return plugin;
}

class ZamPlugins : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so a machine without the plug-ins reports
  // skipped tests, not failed loads.
  void SetUp() override {
    if (!brellow::test::zamPluginsInstalled()) GTEST_SKIP() << "zam-plugins not installed";
  }
};

// RMS in dB of a stereo plug-in's left output for a 1 kHz sine at `amplitude`, over the last
// of `blocks` 512-frame blocks.
double sineRmsDb(Vst3Plugin& plugin, float amplitude, int blocks) {
  std::vector<float> l(512), r(512), outL(512), outR(512);
  float* in[2] = {l.data(), r.data()};
  float* out[2] = {outL.data(), outR.data()};
  // Counts on across blocks. A period is 48 frames and 512 is not a multiple of that, so starting
  // each block at zero would put a jump at every block boundary.
  long n = 0;
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 512; ++i, ++n)
      l[i] = r[i] =
          amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * n / kRate));
    plugin.process(in, out, 512, 2);
  }
  double sum = 0.0;
  for (float x : outL) sum += double(x) * x;
  // The small term keeps the logarithm finite: pure silence gives -300 dB. The last block holds
  // about 10.7 periods, so the level is slightly off the ideal one, but two measurements over the
  // same frames can be compared.
  return 10.0 * std::log10(sum / 512.0 + 1e-30);
}

}  // namespace

TEST_F(ZamPlugins, LoadByClassNameIgnoringCaseWithTheirChannelLayouts) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"ZamGateX2", "zamgatex2", 2},       {"ZamEQ2", "ZAMEQ2", 1},
      {"ZamDynamicEQ", "zamdynamiceq", 1}, {"ZamCompX2", "ZamCompX2", 2},
      {"ZaMaximX2", "zamaximx2", 2},
  };
  for (const auto& [bundle, className, channels] : cases) {
    auto plugin = loadZam(bundle, className);
    ASSERT_TRUE(plugin) << bundle;
    // The class name was asked for in another case for most entries; the answer must be the
    // plug-in's own spelling, which equals the bundle's name.
    EXPECT_EQ(plugin->name(), bundle);
    EXPECT_EQ(plugin->numChannels(), channels) << bundle;
    EXPECT_EQ(plugin->id().size(), 4u) << bundle;
  }
}

TEST_F(ZamPlugins, ParametersCarryTheTitlesAndPlainRangesThePluginReports) {
  auto comp = loadZam("ZamCompX2", "ZamCompX2");
  ASSERT_TRUE(comp);
  const std::vector<ParamInfo> params = comp->parameters();
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params[0].name, "Buffer Size");  // hidden parameters come first
  const std::tuple<const char*, float, float, float> expected[] = {
      {"Attack", 0.1f, 100.0f, 10.0f}, {"Release", 1.0f, 500.0f, 80.0f},
      {"Ratio", 1.0f, 20.0f, 4.0f},    {"Threshold", -80.0f, 0.0f, 0.0f},
      {"Makeup", 0.0f, 30.0f, 0.0f},   {"Knee", 0.0f, 8.0f, 0.0f},
  };
  for (const auto& [title, min, max, def] : expected) {
    // Looked up by title, since hidden parameters come first and make fixed positions unreliable.
    auto it = std::find_if(params.begin(), params.end(),
                           [&](const ParamInfo& p) { return p.name == title; });
    ASSERT_NE(it, params.end()) << title;
    EXPECT_EQ(it->symbol, title);  // short titles are empty: the title stands in
    EXPECT_NEAR(it->minValue, min, 1e-4) << title;
    EXPECT_NEAR(it->maxValue, max, 1e-4) << title;
    EXPECT_NEAR(it->defaultValue, def, 1e-4) << title;
    EXPECT_FALSE(it->readOnly) << title;
  }
  auto gate = loadZam("ZamGateX2", "ZamGateX2");
  ASSERT_TRUE(gate);
  // Set with one spelling and read with another: both must lead to the same parameter.
  EXPECT_TRUE(gate->setParam("max gate close", -20.0f));
  EXPECT_NEAR(gate->getParam("Max gate close"), -20.0f, 1e-3);
}

TEST_F(ZamPlugins, MakeupRaisesTheOutputByItsAmountAndSurvivesReset) {
  auto plain = loadZam("ZamCompX2", "ZamCompX2");
  auto raised = loadZam("ZamCompX2", "ZamCompX2");
  ASSERT_TRUE(plain && raised);
  // Finds "Makeup", because case and white space are ignored in keys.
  ASSERT_TRUE(raised->setParam(" make up ", 12.0f));
  // Amplitude 0.03 is about -30 dB, far below the default threshold of 0 dB, so the compressor has
  // nothing to reduce and the difference between the two instances is the make-up gain alone.
  const double gain = sineRmsDb(*raised, 0.03f, 20) - sineRmsDb(*plain, 0.03f, 20);
  EXPECT_NEAR(gain, 12.0, 0.5);

  raised->reset(kRate, 512);
  EXPECT_NEAR(raised->getParam("Makeup"), 12.0f, 1e-3);
  // Both instances are reset, so the second comparison again starts from equal histories.
  plain->reset(kRate, 512);
  const double afterReset = sineRmsDb(*raised, 0.03f, 20) - sineRmsDb(*plain, 0.03f, 20);
  EXPECT_NEAR(afterReset, 12.0, 0.5);
}

TEST_F(ZamPlugins, TheLimiterReportsItsLookAheadAsLatency) {
  auto limiter = loadZam("ZaMaximX2", "ZaMaximX2");
  ASSERT_TRUE(limiter);
  // 480 frames are 10 ms at 48 kHz.
  EXPECT_EQ(limiter->latencySamples(), 480);
  auto eq = loadZam("ZamEQ2", "ZamEQ2");
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->latencySamples(), 0);
}

TEST_F(ZamPlugins, AMonoPluginGivenTwoChannelsCopiesTheSecondThrough) {
  auto eq = loadZam("ZamEQ2", "ZamEQ2");
  ASSERT_TRUE(eq);
  ASSERT_TRUE(eq->setParam("Boost/Cut L", 12.0f));
  std::vector<float> l(512), r(512), outL(512), outR(512);
  for (int i = 0; i < 512; ++i) {
    // The two channels carry different signals, so a right output taken from the left would be
    // noticed.
    l[i] = 0.1f * static_cast<float>(std::sin(i * 0.01));
    r[i] = 0.2f * static_cast<float>(std::cos(i * 0.02));
  }
  float* in[2] = {l.data(), r.data()};
  float* out[2] = {outL.data(), outR.data()};
  for (int b = 0; b < 4; ++b) eq->process(in, out, 512, 2);
  // Compared exactly: the plug-in takes one channel, and the second is copied, not computed.
  EXPECT_EQ(outR, r);
  EXPECT_NE(outL, l);  // the boosted low shelf changed channel 0
}

namespace {

// The five plug-ins of a podcast chain (the equaliser and the de-esser as their left
// instances), with a few settings away from their defaults.
std::vector<std::unique_ptr<Vst3Plugin>> podcastFive() {
  std::vector<std::unique_ptr<Vst3Plugin>> chain;
  for (const char* name : {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"})
    chain.push_back(loadZam(name, name));
  // The indices follow the list of names above; a change in its order has to be made here too.
  chain[0]->setParam("Threshold", -50.0f);
  chain[1]->setParam("Boost/Cut 2", 6.0f);
  chain[3]->setParam("Threshold", -30.0f);
  chain[4]->setParam("Threshold", -6.0f);
  return chain;
}

// Stereo speech-like test signal: two tones under a slow envelope, frame `n` on.
void fillSignal(std::vector<float>& l, std::vector<float>& r, long n) {
  for (std::size_t i = 0; i < l.size(); ++i, ++n) {
    const double t = static_cast<double>(n) / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
    l[i] = static_cast<float>(0.4 * envelope * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    r[i] = static_cast<float>(0.3 * envelope * std::sin(2.0 * std::numbers::pi * 5000.0 * t));
  }
}

}  // namespace

TEST_F(ZamPlugins, ABlockLongerThanTheSetUpSizeSoundsLikeItsPiecesOneByOne) {
  auto whole = podcastFive();
  auto pieces = podcastFive();
  for (const auto& p : whole) ASSERT_TRUE(p);
  for (const auto& p : pieces) ASSERT_TRUE(p);
  constexpr int kFrames = 4096;
  std::vector<float> l(kFrames), r(kFrames);
  // The instances live through all rounds, so differences in the state they carry over would show
  // in later ones.
  for (int round = 0; round < 3; ++round) {
    fillSignal(l, r, static_cast<long>(round) * kFrames);
    std::vector<float> wholeL = l, wholeR = r, pieceL = l, pieceR = r;
    for (std::size_t k = 0; k < whole.size(); ++k) {
      // Mono plug-ins take the left channel; one stream for each chain, block by block.
      std::vector<float> outL(kFrames), outR(kFrames);
      float* in[2] = {wholeL.data(), wholeR.data()};
      float* out[2] = {outL.data(), outR.data()};
      whole[k]->process(in, out, kFrames, 2);
      // The output becomes the input of the next plug-in in the chain.
      wholeL.swap(outL);
      wholeR.swap(outR);
      // 4096 is 8 x 512, so the last piece ends exactly at the end of the buffers. All eight
      // pieces pass through one plug-in before the next one starts, yet each plug-in still sees
      // its stream in order.
      for (int at = 0; at < kFrames; at += 512) {
        std::vector<float> pl(512), pr(512);
        float* pin[2] = {pieceL.data() + at, pieceR.data() + at};
        float* pout[2] = {pl.data(), pr.data()};
        pieces[k]->process(pin, pout, 512, 2);
        std::copy(pl.begin(), pl.end(), pieceL.begin() + at);
        std::copy(pr.begin(), pr.end(), pieceR.begin() + at);
      }
    }
    // Two silent chains would agree as well, so the peak shows that there was something to
    // compare.
    double peak = 0.0;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_NEAR(wholeL[i], pieceL[i], 1e-6) << "round " << round << " frame " << i;
      ASSERT_NEAR(wholeR[i], pieceR[i], 1e-6) << "round " << round << " frame " << i;
      peak = std::max(peak, std::abs(static_cast<double>(wholeL[i])));
    }
    if (round > 0) {
      EXPECT_GT(peak, 0.01);  // the chain let sound through
    }
  }
}

TEST_F(ZamPlugins, AMonoStreamIsCompressedLikeTheSameSignalOnBothChannels) {
  auto mono = loadZam("ZamCompX2", "ZamCompX2");
  auto stereo = loadZam("ZamCompX2", "ZamCompX2");
  ASSERT_TRUE(mono && stereo);
  for (auto* comp : {mono.get(), stereo.get()}) {
    ASSERT_TRUE(comp->setParam("Threshold", -30.0f));
    ASSERT_TRUE(comp->setParam("Ratio", 8.0f));
  }
  std::vector<float> l(512), r(512), monoOut(512), outL(512), outR(512);
  // 40 blocks are 20480 frames or about 0.43 s, more than one full swing of the 3 Hz envelope, so
  // the level both rises and falls.
  for (int b = 0; b < 40; ++b) {
    fillSignal(l, r, static_cast<long>(b) * 512);
    float* monoIn[1] = {l.data()};
    float* monoOutPtr[1] = {monoOut.data()};
    mono->process(monoIn, monoOutPtr, 512, 1);
    // Both pointers lead to the same samples, which is what the host is expected to do by itself
    // for the one-channel call above.
    float* in[2] = {l.data(), l.data()};
    float* out[2] = {outL.data(), outR.data()};
    stereo->process(in, out, 512, 2);
    for (int i = 0; i < 512; ++i) ASSERT_NEAR(monoOut[i], outL[i], 1e-6) << b << " " << i;
  }
}
