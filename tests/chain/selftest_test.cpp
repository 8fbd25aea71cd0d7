// The self-test on chains of built-ins: verdicts, detail texts and the levelled chain.

#include <gtest/gtest.h>

#include "chain/chain.h"
#include "chain/selftest.h"
#include "preset/preset_loader.h"

using brellow::Chain;
using brellow::runSelfTest;
using brellow::SelfTestResult;
using json = nlohmann::json;

namespace {

// Loads `preset` with built-ins in every slot.
Chain builtins(const json& preset) {
  Chain chain;
  std::string error;
  const brellow::PresetContext mock{{}, 48000.0, 512, true};
  EXPECT_TRUE(brellow::loadPreset(preset, mock, brellow::standardPluginFactory(), chain, error))
      << error;
  return chain;
}

Chain podcast(const std::string& name = "podcast", float gateThreshold = -40.0f,
              float makeup = 3.0f) {
  const json preset = {
      {"chain", name},
      {"target_lufs", -16},
      {"plugins",
       {{{"id", "zgt2"}, {"name", "ZamGateX2"}, {"params", {{"Threshold", gateThreshold}}}},
        {{"id", "zeq2"}, {"name", "ZamEQ2"}},
        {{"id", "zmdq"}, {"name", "ZamDynamicEQ"}},
        {{"id", "zcp2"}, {"name", "ZamCompX2"}, {"params", {{"Makeup", makeup}}}},
        {{"id", "zmx2"}, {"name", "ZaMaximX2"}, {"params", {{"Threshold", -1}}}}}}};
  return builtins(preset);
}

std::vector<std::string> names(const SelfTestResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks) out.push_back(c.name);
  return out;
}

}  // namespace

TEST(SelfTest, AnEmptyChainFailsTheLoadCheckAlone) {
  Chain chain;
  const SelfTestResult r = runSelfTest(chain);
  EXPECT_FALSE(r.passed);
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].name, "load");
  EXPECT_FALSE(r.checks[0].passed);
  EXPECT_EQ(r.checks[0].detail, "chain is empty");
}

TEST(SelfTest, ThePodcastChainOfBuiltInsPassesEveryCheckThatTimesNothing) {
  Chain chain = podcast();
  const SelfTestResult r = runSelfTest(chain);
  ASSERT_EQ(names(r),
            (std::vector<std::string>{"load", "signal", "gate", "limiter", "loudness", "cpu"}));
  // "cpu" times the chain once: a busy machine can fail it, and with it the verdict.
  for (const auto& c : r.checks)
    EXPECT_TRUE(c.passed || c.name == "cpu") << c.name << ": " << c.detail;
  EXPECT_EQ(r.passed, r.checks[5].passed);
  EXPECT_EQ(r.checks[0].detail,
            "all slots loaded: ZamGateX2(built-in) ZamEQ2(built-in) ZamDynamicEQ(built-in) "
            "ZamCompX2(built-in) ZaMaximX2(built-in)  params read back: gate Threshold -40.00 "
            "(preset -40.00, default -60.00), comp Makeup 3.00 (preset 3.00, default 0.00), "
            "limiter Threshold -1.00 (preset -1.00, default 0.00)");
  EXPECT_EQ(r.checks[3].detail.rfind("hot peak +6 dB in, out -1.00 dBFS", 0), 0u);
  EXPECT_NE(r.checks[4].detail.find("LUFS, target -16.00 LUFS (within +-1 LU)"), std::string::npos);
}

TEST(SelfTest, TheLevelledChainKeepsItsSettingsForTheNextRun) {
  Chain chain = podcast();
  runSelfTest(chain);
  const float makeup = chain.getSlotParam(3, "Makeup");
  const float inputGain = chain.getSlotParam(4, "Input Gain");
  EXPECT_TRUE(makeup != 3.0f || inputGain != 0.0f);
  const SelfTestResult second = runSelfTest(chain);
  EXPECT_NE(second.checks[0].detail.find("comp Makeup " +
                                         [&] {
                                           char text[32];
                                           std::snprintf(text, sizeof text, "%.2f", makeup);
                                           return std::string(text);
                                         }()),
            std::string::npos);
}

TEST(SelfTest, TheLoadCheckNamesThePresetValuesAndRefusesDefaults) {
  Chain beats = podcast("beats", -50.0f, 4.0f);
  const SelfTestResult r = runSelfTest(beats);
  EXPECT_NE(r.checks[0].detail.find("(preset -50.00, default -60.00)"), std::string::npos);
  EXPECT_NE(r.checks[0].detail.find("(preset 4.00, default 0.00)"), std::string::npos);

  Chain atDefault = podcast("podcast", -60.0f);
  const SelfTestResult d = runSelfTest(atDefault);
  EXPECT_FALSE(d.checks[0].passed);
  EXPECT_FALSE(d.passed);
  EXPECT_EQ(d.checks.size(), 6u);  // every check still runs
}

TEST(SelfTest, ALoudChainFailsTheSignalCheck) {
  Chain chain = builtins(json::parse(R"({"plugins": [
    {"id": "zgt2", "params": {"Makeup": 30, "Mode open/shut": 1}}]})"));
  const SelfTestResult r = runSelfTest(chain);
  EXPECT_FALSE(r.checks[1].passed);  // the tone leaves far above -0.5 dBFS
  EXPECT_FALSE(r.checks[0].passed);  // no compressor or limiter slot
  EXPECT_NE(r.checks[0].detail.find("comp Makeup 0.00"), std::string::npos);
}

namespace {

// Passes its left channel and makes its right one `rightGain` times louder: a chain that
// treats the channels unlike.
class Lopsided : public brellow::IPlugin {
 public:
  explicit Lopsided(float rightGain) : rightGain_(rightGain) {}
  std::string id() const override { return "lopsided"; }
  std::string name() const override { return "Lopsided"; }
  int numChannels() const override { return 2; }
  std::vector<brellow::ParamInfo> parameters() const override { return {}; }
  bool setParam(const std::string&, float) override { return false; }
  float getParam(const std::string&) const override { return 0.0f; }
  void process(float* const* in, float* const* out, int nframes, int nchannels) override {
    for (int c = 0; c < nchannels; ++c)
      for (int i = 0; i < nframes; ++i) out[c][i] = in[c][i] * (c == 1 ? rightGain_ : 1.0f);
  }
  void reset(double, int) override {}

 private:
  float rightGain_;
};

}  // namespace

TEST(SelfTest, PeaksAndLoudnessAreMeasuredOverBothChannels) {
  // A right channel 20 dB up (and clipping on the hot tone) shows in the checks; left alone it
  // would pass the signal check.
  Chain chain = podcast();
  brellow::ChainSlot slot;
  slot.id = "lopsided";
  slot.name = "Lopsided";
  slot.plugins.push_back(std::make_shared<Lopsided>(10.0f));
  chain.addSlot(std::move(slot));
  const SelfTestResult r = runSelfTest(chain);
  EXPECT_FALSE(r.checks[1].passed) << r.checks[1].detail;  // the signal check: too hot
  EXPECT_FALSE(r.checks[3].passed) << r.checks[3].detail;  // the limiter check: over -1 dB
}

TEST(SelfTest, RendersAtTheChainsOwnRate) {
  // Loaded at 44.1 kHz, the chain's built-ins and its meter agree on the rate: the levelled
  // loudness lands on the target.
  Chain chain;
  std::string error;
  const brellow::PresetContext at441{{}, 44100.0, 512, true};
  ASSERT_TRUE(brellow::loadPreset(json::parse(R"({"target_lufs": -16, "plugins": [
    {"id": "zgt2", "params": {"Threshold": -40}}, {"id": "zeq2"},
    {"id": "zcp2", "params": {"Makeup": 3}}, {"id": "zmx2", "params": {"Threshold": -1}}]})"),
                                  at441, brellow::standardPluginFactory(), chain, error))
      << error;
  const SelfTestResult r = runSelfTest(chain);
  EXPECT_TRUE(r.checks[4].passed) << r.checks[4].detail;
}
