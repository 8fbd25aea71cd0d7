// Building chains from presets: slots, pairs, parameters, warnings and failures, with built-ins
// and with the installed zam plug-ins.

#include <gtest/gtest.h>

#include <filesystem>

#include "chain.h"
#include "test_support.h"

using brellow::Chain;
using brellow::json;
using Scanned = std::vector<std::pair<std::string, std::string>>;

namespace {

// Shared by the built-in test and the installed plug-in test. Each key matches a built-in
// parameter, but "Output gain" and "Input Gain" have no match on the installed plug-ins, so
// changing a key here shifts the warnings expected in both tests.
const char* kPodcastPlugins = R"([
  {"id": "zgt2", "name": "ZamGateX2", "params": {"Threshold": -40, "Attack": 5}},
  {"id": "zeq2", "name": "ZamEQ2", "params": {"Boost/Cut 1": 0, "Output gain": 0}},
  {"id": "zmdq", "name": "ZamDynamicEQ", "params": {"Threshold": -18}},
  {"id": "zcp2", "name": "ZamCompX2", "params": {"Makeup": 3}},
  {"id": "zmx2", "name": "ZaMaximX2", "params": {"Input Gain": 0, "Threshold": -1}}])";

// What one load produced: its return value, the error text it filled in, and whatever it wrote to
// stderr meanwhile.
struct Loaded {
  bool ok;
  std::string error;
  std::string warnings;
};

// Runs the load with stderr captured, so warnings can be compared as text. Use it only for presets
// that don't throw: an exception would skip GetCapturedStderr and leave the capture open, and
// googletest allows just one stderr capture at a time.
Loaded load(Chain& chain, const json& preset, bool mock = true, const Scanned& scanned = {}) {
  Loaded out;
  testing::internal::CaptureStderr();
  out.ok = chain.load(preset, scanned, 48000.0, 512, mock, out.error);
  out.warnings = testing::internal::GetCapturedStderr();
  return out;
}

// The width of each slot's plug-in, not its number of instances: a mono plug-in run as a pair
// still reads 1.
std::vector<int> channelsOf(const Chain& chain) {
  std::vector<int> out;
  for (const auto& slot : chain.slots) out.push_back(slot.channels);
  return out;
}

}  // namespace

// An empty array is a valid preset, unlike a missing "plugins" key, which fails.
TEST(Preset, AnEmptyPluginListLoadsAnEmptyChainWithTheDefaults) {
  Chain chain;
  const Loaded l = load(chain, json::parse(R"({"plugins": []})"));
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(chain.slots.empty());
  EXPECT_EQ(chain.name, "chain");
  EXPECT_EQ(chain.targetLufs, -16.0);
  EXPECT_EQ(chain.truePeakDb, -1.0);
}

TEST(Preset, MockModeBuildsTheBuiltInsWithThePresetsValues) {
  Chain chain;
  json preset = {{"chain", "podcast"}, {"target_lufs", -14}, {"true_peak_db", -2.5},
                 {"plugins", json::parse(kPodcastPlugins)}};
  const Loaded l = load(chain, preset);
  ASSERT_TRUE(l.ok) << l.error;
  // No warnings means that each parameter key in the preset found its parameter.
  EXPECT_EQ(l.warnings, "");
  EXPECT_EQ(chain.name, "podcast");
  EXPECT_EQ(chain.targetLufs, -14.0);
  EXPECT_EQ(chain.truePeakDb, -2.5);
  ASSERT_EQ(chain.slots.size(), 5u);
  const char* ids[] = {"zgt2", "zeq2", "zmdq", "zcp2", "zmx2"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(chain.slots[i].id, ids[i]);
    EXPECT_FALSE(chain.slots[i].isVst);
    EXPECT_EQ(chain.slots[i].plugins.size(), 1u);
    EXPECT_TRUE(chain.slots[i].plugins[0]->isBuiltin());
  }
  // The two mono plug-ins still hold one instance each, because their entries carry no "channel".
  EXPECT_EQ(channelsOf(chain), (std::vector<int>{2, 1, 1, 2, 2}));
  EXPECT_EQ(chain.getSlotParam(0, "Threshold"), -40.0f);
  EXPECT_EQ(chain.getSlotParam(3, "Makeup"), 3.0f);
  EXPECT_EQ(chain.sampleRate, 48000.0);
}

TEST(Preset, FailuresNameTheirReasonAndLeaveNoSlots) {
  struct Case {
    const char* preset;
    const char* error;
  };
  // The third preset starts with a valid entry, so it checks that a slot already built doesn't
  // survive a later failure. The last shows that a missing id is handled as an empty one.
  const Case cases[] = {
      {R"({"chain": "x"})", "preset has no plugins array"},
      {R"({"plugins": {"id": "zgt2"}})", "preset has no plugins array"},
      {R"({"plugins": [{"id": "zgt2"}, {"id": "xyz1", "name": "Other"}]})",
       "unknown plugin id 'xyz1' and no built-in stand-in exists"},
      {R"({"plugins": [{"name": "NoId"}]})", "unknown plugin id '' and no built-in stand-in exists"},
  };
  for (const Case& c : cases) {
    Chain chain;
    // A non-zero load figure set beforehand, to prove that a failed load resets it too.
    chain.cpuPercent = 5.0;
    const Loaded l = load(chain, json::parse(c.preset));
    EXPECT_FALSE(l.ok) << c.preset;
    EXPECT_EQ(l.error, c.error);
    EXPECT_TRUE(chain.slots.empty());
    EXPECT_EQ(chain.cpuPercent, 0.0);
  }
}

// Wrong types come out as exceptions, not as a false return with an error text, so a caller has to
// handle both. The exception is "plugins" itself not being an array, which is reported as an
// error.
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
    Chain chain;
    std::string error;
    // Called directly because the load helper can't be used when an exception is expected.
    EXPECT_THROW(chain.load(json::parse(text), {}, 48000.0, 512, true, error), json::type_error)
        << text;
    EXPECT_TRUE(chain.slots.empty());
  }
}

// The slot shows the preset's own spelling of id and name, while the instance inside reports the
// built-in's name.
TEST(Preset, BuiltInIdsIgnoreLetterCaseAndTheSlotKeepsThePresetsId) {
  Chain chain;
  ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [{"id": "ZEQ2", "name": "Eq"}]})")).ok);
  EXPECT_EQ(chain.slots[0].id, "ZEQ2");
  EXPECT_EQ(chain.slots[0].name, "Eq");
  EXPECT_EQ(chain.slots[0].plugins[0]->name(), "ZamEQ2");
}

// Seven entries become three slots: the four marked zeq2 entries collapse into the first, the two
// zcp2 entries into the second, and the unmarked zeq2 gets its own. Only the first entry's values
// count, so the R entry's boost of -3 is dropped and both instances get 3.
TEST(Preset, PerChannelEntriesOfAMonoPluginMakeOnePairConfiguredByTheFirst) {
  Chain chain;
  ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L", "params": {"Boost/Cut 1": 3}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "R", "params": {"Boost/Cut 1": -3}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L"},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "R"},
    {"id": "zcp2", "name": "ZamCompX2", "channel": "L", "params": {"Ratio": 5}},
    {"id": "zcp2", "name": "ZamCompX2", "channel": "R", "params": {"Ratio": 9}},
    {"id": "zeq2", "name": "ZamEQ2"}]})")).ok);
  ASSERT_EQ(chain.slots.size(), 3u);
  ASSERT_EQ(chain.slots[0].plugins.size(), 2u);
  for (const auto& plugin : chain.slots[0].plugins) EXPECT_EQ(plugin->getParam("boost1"), 3.0f);
  // Two separate objects are needed, since a shared one would mix the processing state of left and
  // right.
  EXPECT_NE(chain.slots[0].plugins[0], chain.slots[0].plugins[1]);
  ASSERT_EQ(chain.slots[1].plugins.size(), 1u);  // a stereo plug-in needs no pair
  EXPECT_EQ(chain.slots[1].plugins[0]->getParam("Ratio"), 5.0f);
  EXPECT_EQ(chain.slots[2].plugins.size(), 1u);  // not marked per channel
}

TEST(Preset, ParamsOfOtherTypesAreSkippedAndUnknownKeysWarned) {
  Chain chain;
  const Loaded l = load(chain, json::parse(R"({"plugins": [
    {"id": "zgt2", "name": "ZamGateX2",
     "params": {"Threshold": "x", "Attack": true, "Bogus": 1, "Release": 300.5}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L", "params": {"Nope": 2}},
    {"id": "zcp2", "params": [1, 2]}]})"));
  ASSERT_TRUE(l.ok);
  // Only numeric values with an unknown key are warned about; the string, the boolean and the
  // params array pass silently. "Nope" appears twice because it is set on both instances of the
  // pair.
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
  // The file exists under a matching name but isn't a loadable module, so the lookup succeeds and
  // the load itself fails.
  const std::string broken = (folder.path() / "ZamEQ2.vst3").string();
  brellow::test::writeFile(folder.path() / "ZamEQ2.vst3", "not a module");
  Chain chain;
  const Loaded l = load(chain, json::parse(R"({"plugins": [
    {"id": "zeq2", "name": "zameq2", "channel": "L"},
    {"id": "zgt2", "name": "ZamGate X2"}]})"),
                        false, {{"ZamGateX2", "/nowhere"}, {"ZamEQ2", broken}});
  ASSERT_TRUE(l.ok);
  const auto& eq = chain.slots[0];
  EXPECT_FALSE(eq.isVst);
  // A single entry marked L is enough to make a pair; no R entry is needed.
  EXPECT_EQ(eq.plugins.size(), 2u);
  // rfind from position 0 is a prefix test: the text after the colon depends on the system's
  // loader.
  EXPECT_EQ(eq.loadError.rfind("cannot load module '" + broken + "': ", 0), 0u) << eq.loadError;
  EXPECT_EQ(l.warnings, "Chain: real VST 'zameq2' failed to load (" + eq.loadError +
                            "), using built-in DSP for this slot.\n");
  // The extra space prevents a match, so "/nowhere" is never tried and the built-in is used
  // without an error or a warning.
  EXPECT_TRUE(chain.slots[1].loadError.empty());  // "ZamGate X2" is not "ZamGateX2"
}

TEST(Preset, RealPluginsFillEverySlotAndUnknownTitlesAreWarned) {
  if (!brellow::test::zamPluginsInstalled()) GTEST_SKIP();
  Scanned scanned;
  for (const char* name : {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"})
    scanned.emplace_back(name, std::string("/usr/lib/vst3/") + name + ".vst3");
  Chain chain;
  json preset = {{"plugins", json::parse(kPodcastPlugins)}};
  // The marked entry doesn't merge with the unmarked zeq2 earlier in the list; it becomes a sixth
  // slot.
  preset["plugins"].push_back(json::parse(R"({"id": "zeq2", "name": "ZamEQ2", "channel": "L"})"));
  const Loaded l = load(chain, preset, false, scanned);
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(chain.slots.size(), 6u);
  for (const auto& slot : chain.slots) EXPECT_TRUE(slot.isVst) << slot.name;
  EXPECT_EQ(channelsOf(chain), (std::vector<int>{2, 1, 1, 2, 2, 1}));
  EXPECT_EQ(chain.slots[5].plugins.size(), 2u);  // a pair of real instances
  // Compared with a tolerance because VST3 parameters are exchanged as normalised values, and
  // converting there and back can round.
  EXPECT_NEAR(chain.getSlotParam(0, "Threshold"), -40.0f, 1e-3);
  EXPECT_EQ(l.warnings,
            "Chain: preset param 'Output gain' did not match any parameter on 'ZamEQ2' (slot "
            "zeq2); check the VST3 title.\n"
            "Chain: preset param 'Input Gain' did not match any parameter on 'ZaMaximX2' (slot "
            "zmx2); check the VST3 title.\n");
  // 480 samples are 10 ms at the 48 kHz used for loading.
  EXPECT_EQ(chain.latencySamples(), 480);
}
