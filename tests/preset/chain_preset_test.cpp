// The preset of a chain as it is now (get_chain), and loading it back: every value, trims,
// targets and rate for the built-ins; the state of real plug-ins (the fixtures of
// tests/fixtures/vst3/state_fixtures.cpp), without their meters and program changes; and the
// "trim_db" and "vst_state" that loadPreset takes.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "chain/chain.h"
#include "dsp/builtin.h"
#include "platform/base64.h"
#include "platform/utf8_path.h"
#include "preset/builtin_presets.h"
#include "preset/chain_preset.h"
#include "preset/preset_loader.h"
#include "tests/support/test_support.h"

namespace brellow {
namespace {

using json = nlohmann::json;

constexpr int kFrames = 512;

bool load(const json& preset, const PresetContext& context, Chain& chain) {
  std::string error;
  const bool ok = loadPreset(preset, context, standardPluginFactory(), chain, error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

// `blocks` blocks of a test signal (a tone on the left, another with noise-like steps on the
// right) through `chain`, after a reset at its rate; every output sample.
std::vector<float> render(Chain& chain, int blocks = 20) {
  chain.reset(chain.sampleRate(), kFrames);
  std::vector<float> all;
  std::vector<float> l(kFrames), r(kFrames), outL(kFrames), outR(kFrames);
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < kFrames; ++i) {
      const double t = (b * kFrames + i) / chain.sampleRate();
      l[i] = static_cast<float>(0.4 * std::sin(2.0 * 3.14159265358979 * 440.0 * t));
      r[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * 3100.0 * t) +
                                0.05 * ((b * kFrames + i) * 7919 % 13 - 6) / 6.0);
    }
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {outL.data(), outR.data()};
    chain.process(in, out, kFrames, 2);
    all.insert(all.end(), outL.begin(), outL.end());
    all.insert(all.end(), outR.begin(), outR.end());
  }
  return all;
}

std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST(ChainPreset, ABuiltInChainGivesEveryValueAndLoadsBackIntoTheSameChain) {
  PresetContext context;
  context.sampleRate = 44100.0;
  context.mock = true;
  Chain chain;
  ASSERT_TRUE(load(builtinPreset("podcast"), context, chain));
  ASSERT_TRUE(chain.setSlotParam(0, "Threshold", -33.5f));
  ASSERT_TRUE(chain.setSlotParam(1, "Boost/Cut 1", 4.25f));  // the equaliser pair
  ASSERT_TRUE(chain.setSlotTrim(2, -3.0f));
  // Levelling from -30 LUFS towards -16: makeup 3 + 6 dB, the limiter's input gain +6 dB.
  chain.autoLevel(-30.0);

  const json preset = chainPreset(chain);
  EXPECT_EQ(preset["chain"], "podcast");
  EXPECT_EQ(preset["target_lufs"], -16.0);
  EXPECT_EQ(preset["true_peak_db"], -1.0);
  EXPECT_EQ(preset["sample_rate"], 44100.0);
  const json& plugins = preset["plugins"];
  ASSERT_EQ(plugins.size(), 5u);  // each pair is one entry
  const char* ids[] = {"zgt2", "zeq2", "zmdq", "zcp2", "zmx2"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(ids[i]);
    const json& entry = plugins[i];
    EXPECT_EQ(entry["id"], ids[i]);
    EXPECT_EQ(entry["name"], chain.slots()[i].name);
    // Every parameter of the built-in, by its name; nothing a real plug-in would have.
    std::set<std::string> names;
    for (const ParamInfo& info : createBuiltin(ids[i])->parameters()) names.insert(info.name);
    EXPECT_EQ(keysOf(entry["params"]), names);
    EXPECT_FALSE(entry.contains("vst_params") || entry.contains("vst_state") ||
                 entry.contains("channel"));
    EXPECT_EQ(entry.contains("trim_db"), i == 2);
  }
  EXPECT_EQ(plugins[0]["params"]["Threshold"], -33.5);
  EXPECT_EQ(plugins[0]["params"]["Attack"], 5.0);  // the preset's, untouched
  EXPECT_EQ(plugins[1]["params"]["Boost/Cut 1"], 4.25);
  EXPECT_EQ(plugins[2]["trim_db"], -3.0);
  EXPECT_EQ(plugins[3]["params"]["Makeup"], 9.0);
  EXPECT_EQ(plugins[4]["params"]["Input Gain"], 6.0);

  // Loaded on its own (the rate comes with the load), it is the same chain: the same preset
  // again, a pair in the pair's slot, and the same output sample for sample.
  PresetContext again;
  again.sampleRate = preset["sample_rate"].get<double>();
  again.mock = true;
  Chain copy;
  ASSERT_TRUE(load(preset, again, copy));
  EXPECT_EQ(chainPreset(copy), preset);
  EXPECT_EQ(copy.slots()[1].plugins.size(), 2u);
  EXPECT_EQ(copy.slots()[2].trimDb, -3.0f);
  EXPECT_EQ(render(copy), render(chain));
}

// The state fixtures as a bundle the loader finds by name.
class RealPluginPresetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bundle =
        pathToUtf8(test::installBundle(folder.path(), "State.vst3", "fx_state"));
    for (const char* name : {"FixState", "FixStateMono", "FixStateRefuses", "FixStateThrows"})
      context.installed.push_back({name, bundle});
  }

  test::TempDir folder;
  PresetContext context;
};

TEST_F(RealPluginPresetTest, ARealPluginsStateTravelsWithoutItsMetersAndProgramChanges) {
  Chain chain;
  ASSERT_TRUE(load(json::parse(R"({"plugins": [
    {"id": "zcp2", "name": "FixState"}, {"id": "zeq2", "name": "FixStateMono"}]})"),
                   context, chain));
  ASSERT_TRUE(chain.slots()[0].isVst && chain.slots()[1].isVst);
  // Program 3 sets gain 1/8 and zoom 1; the gain is then set on its own. Were the program
  // change in the preset, it would come after the gain and set 1/8 again.
  ASSERT_TRUE(chain.setSlotParam(0, "Program", 1.0f));
  ASSERT_TRUE(chain.setSlotParam(0, "Gain", 0.75f));
  ASSERT_TRUE(chain.setSlotParam(1, "Gain", 0.5f));
  render(chain, 3);  // the plug-ins count the blocks they process

  const json preset = chainPreset(chain);
  const json& plugins = preset["plugins"];
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]["vst_params"], json::parse(R"({"Gain": 0.75})"));
  EXPECT_EQ(plugins[1]["vst_params"], json::parse(R"({"Gain": 0.5})"));
  for (const json& entry : plugins) {
    EXPECT_FALSE(entry.contains("params"));
    EXPECT_TRUE(entry["vst_state"]["component"].is_string());
    EXPECT_TRUE(entry["vst_state"]["controller"].is_string());
  }

  Chain copy;
  ASSERT_TRUE(load(preset, context, copy));
  for (const ChainSlot& slot : copy.slots()) EXPECT_FALSE(slot.stateRefused);
  EXPECT_EQ(copy.getSlotParam(0, "Gain"), 0.75f);
  EXPECT_EQ(copy.getSlotParam(0, "Zoom"), 1.0f);  // only in the controller's state
  // The counts of blocks came along, into both instances of the pair: the next blocks match.
  const std::vector<float> original = render(chain, 1);
  EXPECT_EQ(render(copy, 1), original);
  // The right channel's first sample (-0.05) by the fixtures' rule, 3 blocks counted in each.
  EXPECT_FLOAT_EQ(original[kFrames], (-0.05f * 0.75f + 0.003f) * 0.5f + 0.003f);
}

TEST_F(RealPluginPresetTest, AStateThatDoesNotRestoreMarksItsSlotAndThePresetsValuesStand) {
  Chain source;
  ASSERT_TRUE(load(json::parse(R"({"plugins": [{"id": "zcp2", "name": "FixState"}]})"), context,
                   source));
  const json state = chainPreset(source)["plugins"][0]["vst_state"];
  const json garbage = {{"component", base64Encode("not a state")}, {"controller", ""}};
  struct Case {
    const char* name;
    json state;
    bool refused;
  };
  const Case cases[] = {
      {"FixState", state, false},
      {"FixStateRefuses", state, true},
      {"FixStateThrows", state, true},
      {"FixState", garbage, true},
      {"FixStateMono", garbage, true},  // both instances of the pair refuse
      {"NotInstalled", state, false},   // a built-in takes the slot: no state to give
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json entry = {{"id", "zcp2"},
                        {"name", c.name},
                        {"vst_params", {{"Gain", 0.25}}},
                        {"params", {{"Makeup", 2}}},
                        {"vst_state", c.state}};
    const json preset = {{"plugins", json::array({entry})}};
    Chain chain;
    ASSERT_TRUE(load(preset, context, chain));
    EXPECT_EQ(chain.slots()[0].stateRefused, c.refused);
    EXPECT_FALSE(chain.slots()[0].failed());
    if (chain.slots()[0].isVst)
      EXPECT_EQ(chain.getSlotParam(0, "Gain"), 0.25f);
    else
      EXPECT_EQ(chain.getSlotParam(0, "Makeup"), 2.0f);
  }
}

TEST(ChainPreset, TrimsComeFromTheEntriesHeldWithinTheirRange) {
  PresetContext context;
  context.mock = true;
  Chain chain;
  ASSERT_TRUE(load(json::parse(R"({"plugins": [
    {"id": "zgt2", "trim_db": 3.5}, {"id": "zeq2", "trim_db": -100},
    {"id": "zcp2"}, {"id": "zmx2", "trim_db": 1e300}]})"),
                   context, chain));
  std::vector<float> trims;
  for (const ChainSlot& slot : chain.slots()) trims.push_back(slot.trimDb);
  EXPECT_EQ(trims, (std::vector<float>{3.5f, -60.0f, 0.0f, 60.0f}));
}

}  // namespace
}  // namespace brellow
