// Building chains from presets: slots, pairs, parameters, warnings and failures, with built-ins
// and with the installed zam plug-ins.

#include <gtest/gtest.h>

#include <filesystem>

#include "chain/chain.h"
#include "preset/preset_loader.h"
#include "tests/support/test_support.h"

using brellow::Chain;
using brellow::SlotRole;
using json = nlohmann::json;
using Scanned = std::vector<brellow::ScannedPlugin>;

namespace {

const char* kPodcastPlugins = R"([
  {"id": "zgt2", "name": "ZamGateX2", "params": {"Threshold": -40, "Attack": 5}},
  {"id": "zeq2", "name": "ZamEQ2", "params": {"Boost/Cut 1": 0, "Output gain": 0}},
  {"id": "zmdq", "name": "ZamDynamicEQ", "params": {"Threshold": -18}},
  {"id": "zcp2", "name": "ZamCompX2", "params": {"Makeup": 3}},
  {"id": "zmx2", "name": "ZaMaximX2", "params": {"Input Gain": 0, "Threshold": -1}}])";

struct Loaded {
  bool ok;
  std::string error;
  std::string warnings;
};

bool loadInto(Chain& chain, const json& preset, bool mock, const Scanned& scanned,
              std::string& error) {
  const brellow::PresetContext context{scanned, 48000.0, 512, mock};
  return brellow::loadPreset(preset, context, brellow::standardPluginFactory(), chain, error);
}

Loaded load(Chain& chain, const json& preset, bool mock = true, const Scanned& scanned = {}) {
  Loaded out;
  testing::internal::CaptureStderr();
  out.ok = loadInto(chain, preset, mock, scanned, out.error);
  out.warnings = testing::internal::GetCapturedStderr();
  return out;
}

std::vector<int> channelsOf(const Chain& chain) {
  std::vector<int> out;
  for (const auto& slot : chain.slots()) out.push_back(slot.channels);
  return out;
}

// A chain that already holds slots, to see that a failed load leaves none.
Chain loaded() {
  Chain chain;
  EXPECT_TRUE(load(chain, json{{"plugins", json::parse(kPodcastPlugins)}}).ok);
  return chain;
}

}  // namespace

TEST(Preset, AnEmptyPluginListLoadsAnEmptyChainWithTheDefaults) {
  Chain chain;
  const Loaded l = load(chain, json::parse(R"({"plugins": []})"));
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.name(), "chain");
  EXPECT_EQ(chain.targetLufs(), -16.0);
  EXPECT_EQ(chain.truePeakDb(), -1.0);
}

TEST(Preset, MockModeBuildsTheBuiltInsWithThePresetsValues) {
  Chain chain;
  json preset = {{"chain", "podcast"},
                 {"target_lufs", -14},
                 {"true_peak_db", -2.5},
                 {"plugins", json::parse(kPodcastPlugins)}};
  const Loaded l = load(chain, preset);
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_EQ(l.warnings, "");
  EXPECT_EQ(chain.name(), "podcast");
  EXPECT_EQ(chain.targetLufs(), -14.0);
  EXPECT_EQ(chain.truePeakDb(), -2.5);
  ASSERT_EQ(chain.slots().size(), 5u);
  const char* ids[] = {"zgt2", "zeq2", "zmdq", "zcp2", "zmx2"};
  const char* names[] = {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"};
  for (std::size_t i = 0; i < 5; ++i) {
    const brellow::ChainSlot& slot = chain.slots()[i];
    EXPECT_EQ(slot.id, ids[i]);
    EXPECT_FALSE(slot.isVst);
    ASSERT_EQ(slot.plugins.size(), 1u);
    EXPECT_EQ(slot.plugins[0]->name(), names[i]);
  }
  EXPECT_EQ(channelsOf(chain), (std::vector<int>{2, 1, 1, 2, 2}));
  EXPECT_EQ(chain.getSlotParam(0, "Threshold"), -40.0f);
  EXPECT_EQ(chain.getSlotParam(3, "Makeup"), 3.0f);
  EXPECT_EQ(chain.sampleRate(), 48000.0);
}

TEST(Preset, TheGateCompressorAndLimiterGetTheirRolesWithThePresetsValues) {
  Chain chain;
  ASSERT_TRUE(load(chain, json{{"plugins", json::parse(kPodcastPlugins)}}).ok);
  struct Expected {
    SlotRole role;
    const char* levelKey;
    const char* probeKey;
    double preset, fallback;
  };
  const Expected expected[] = {
      {SlotRole::gate, "", "Threshold", -40.0, -60.0},
      {SlotRole::other, "", "", 0.0, 0.0},
      {SlotRole::other, "", "", 0.0, 0.0},
      {SlotRole::compressor, "Makeup", "Makeup", 3.0, 0.0},
      {SlotRole::limiter, "Input Gain", "Threshold", -1.0, 0.0},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const brellow::ChainSlot& slot = chain.slots()[i];
    EXPECT_EQ(slot.role, expected[i].role) << i;
    EXPECT_EQ(slot.levelKey, expected[i].levelKey) << i;
    EXPECT_EQ(slot.probe.key, expected[i].probeKey) << i;
    EXPECT_EQ(slot.probe.presetValue, expected[i].preset) << i;
    EXPECT_EQ(slot.probe.defaultValue, expected[i].fallback) << i;
  }
  // Without a value in the preset the probe expects the processor's default.
  ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [{"id": "zgt2"}]})")).ok);
  EXPECT_EQ(chain.slots()[0].probe.presetValue, -60.0);
}

TEST(Preset, FailuresNameTheirReasonAndLeaveNoSlots) {
  struct Case {
    const char* preset;
    const char* error;
  };
  const Case cases[] = {
      {R"({"chain": "x"})", "preset has no plugins array"},
      {R"({"plugins": {"id": "zgt2"}})", "preset has no plugins array"},
      {R"({"plugins": [{"id": "zgt2"}, {"id": "xyz1", "name": "Other"}]})",
       "unknown plugin id 'xyz1' and no built-in stand-in exists"},
      {R"({"plugins": [{"name": "NoId"}]})",
       "unknown plugin id '' and no built-in stand-in exists"},
  };
  for (const Case& c : cases) {
    Chain chain = loaded();
    const Loaded l = load(chain, json::parse(c.preset));
    EXPECT_FALSE(l.ok) << c.preset;
    EXPECT_EQ(l.error, c.error);
    EXPECT_TRUE(chain.empty());
  }
}

TEST(Preset, KeysOfTheWrongTypeThrowTheLibrarysTypeError) {
  const char* presets[] = {
      R"({"chain": 5, "plugins": []})",
      R"({"target_lufs": "-16", "plugins": []})",
      R"({"plugins": [7]})",
      R"({"plugins": [{"id": 12}]})",
      R"({"plugins": [{"id": "zgt2", "channel": true}]})",
      R"([1, 2])",
  };
  for (const char* text : presets) {
    Chain chain = loaded();
    std::string error;
    EXPECT_THROW(loadInto(chain, json::parse(text), true, {}, error), json::type_error) << text;
    EXPECT_TRUE(chain.empty());
  }
}

TEST(Preset, BuiltInIdsIgnoreLetterCaseAndTheSlotKeepsThePresetsId) {
  Chain chain;
  ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [{"id": "ZEQ2", "name": "Eq"}]})")).ok);
  EXPECT_EQ(chain.slots()[0].id, "ZEQ2");
  EXPECT_EQ(chain.slots()[0].name, "Eq");
  EXPECT_EQ(chain.slots()[0].plugins[0]->name(), "ZamEQ2");
}

TEST(Preset, PerChannelEntriesOfAMonoPluginMakeOnePairConfiguredByTheFirst) {
  Chain chain;
  ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L", "params": {"Boost/Cut 1": 3}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "R", "params": {"Boost/Cut 1": -3}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L"},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "R"},
    {"id": "zcp2", "name": "ZamCompX2", "channel": "L", "params": {"Ratio": 5}},
    {"id": "zcp2", "name": "ZamCompX2", "channel": "R", "params": {"Ratio": 9}},
    {"id": "zeq2", "name": "ZamEQ2"}]})"))
                  .ok);
  ASSERT_EQ(chain.slots().size(), 3u);
  ASSERT_EQ(chain.slots()[0].plugins.size(), 2u);
  for (const auto& plugin : chain.slots()[0].plugins) EXPECT_EQ(plugin->getParam("boost1"), 3.0f);
  EXPECT_NE(chain.slots()[0].plugins[0], chain.slots()[0].plugins[1]);
  ASSERT_EQ(chain.slots()[1].plugins.size(), 1u);  // a stereo plug-in needs no pair
  EXPECT_EQ(chain.slots()[1].plugins[0]->getParam("Ratio"), 5.0f);
  EXPECT_EQ(chain.slots()[2].plugins.size(), 1u);  // not marked per channel
}

TEST(Preset, ParamsOfOtherTypesAreSkippedAndUnknownKeysWarned) {
  Chain chain;
  const Loaded l = load(chain, json::parse(R"({"plugins": [
    {"id": "zgt2", "name": "ZamGateX2",
     "params": {"Threshold": "x", "Attack": true, "Bogus": 1, "Release": 300.5}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L", "params": {"Nope": 2}},
    {"id": "zcp2", "params": [1, 2]}]})"));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.warnings,
            "Chain: preset param 'Bogus' did not match any parameter on 'ZamGateX2' (slot zgt2); "
            "check the VST3 title.\n"
            "Chain: preset param 'Nope' did not match any parameter on 'ZamEQ2' (slot zeq2); "
            "check the VST3 title.\n"
            "Chain: preset param 'Nope' did not match any parameter on 'ZamEQ2' (slot zeq2); "
            "check the VST3 title.\n");
  EXPECT_EQ(chain.getSlotParam(0, "Threshold"), -50.0f);  // the built-in's default
  EXPECT_EQ(chain.getSlotParam(0, "Release"), 300.5f);
}

TEST(Preset, ScannedPluginsAreFoundByNameIgnoringCaseAndFailuresFallBack) {
  brellow::test::TempDir folder;
  const std::string broken = (folder.path() / "ZamEQ2.vst3").string();
  brellow::test::writeFile(folder.path() / "ZamEQ2.vst3", "not a module");
  Chain chain;
  const Loaded l = load(chain, json::parse(R"({"plugins": [
    {"id": "zeq2", "name": "zameq2", "channel": "L"},
    {"id": "zgt2", "name": "ZamGate X2"}]})"),
                        false, {{"ZamGateX2", "/nowhere"}, {"ZamEQ2", broken}});
  ASSERT_TRUE(l.ok);
  const auto& eq = chain.slots()[0];
  EXPECT_FALSE(eq.isVst);
  EXPECT_EQ(eq.plugins.size(), 2u);
  EXPECT_EQ(eq.loadError.rfind("cannot load module '" + broken + "': ", 0), 0u) << eq.loadError;
  EXPECT_EQ(l.warnings, "Chain: real VST 'zameq2' failed to load (" + eq.loadError +
                            "), using built-in DSP for this slot.\n");
  EXPECT_TRUE(chain.slots()[1].loadError.empty());  // "ZamGate X2" is not "ZamGateX2"
}

TEST(Preset, RealPluginsFillEverySlotAndUnknownTitlesAreWarned) {
  if (!brellow::test::zamPluginsInstalled()) GTEST_SKIP();
  Scanned scanned;
  for (const char* name : {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"})
    scanned.push_back({name, std::string("/usr/lib/vst3/") + name + ".vst3"});
  Chain chain;
  json preset = {{"plugins", json::parse(kPodcastPlugins)}};
  preset["plugins"].push_back(json::parse(R"({"id": "zeq2", "name": "ZamEQ2", "channel": "L"})"));
  const Loaded l = load(chain, preset, false, scanned);
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(chain.slots().size(), 6u);
  for (const auto& slot : chain.slots()) EXPECT_TRUE(slot.isVst) << slot.name;
  EXPECT_EQ(channelsOf(chain), (std::vector<int>{2, 1, 1, 2, 2, 1}));
  EXPECT_EQ(chain.slots()[5].plugins.size(), 2u);  // a pair of real instances
  EXPECT_NEAR(chain.getSlotParam(0, "Threshold"), -40.0f, 1e-3);
  EXPECT_EQ(l.warnings,
            "Chain: preset param 'Output gain' did not match any parameter on 'ZamEQ2' (slot "
            "zeq2); check the VST3 title.\n"
            "Chain: preset param 'Input Gain' did not match any parameter on 'ZaMaximX2' (slot "
            "zmx2); check the VST3 title.\n");
  EXPECT_EQ(chain.latencySamples(), 480);
}
