// Building chains from presets: slots, pairs, parameters, warnings and failures, with built-ins
// and with the installed zam plug-ins.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "chain/chain.h"
#include "preset/builtin_presets.h"
#include "preset/preset_loader.h"
#include "tests/support/test_support.h"

using brellow::Chain;
using brellow::SlotRole;
using json = nlohmann::json;
using Scanned = std::vector<brellow::ScannedPlugin>;

namespace {

// Shared by several tests that index slots by position: 0 gate, 1 equaliser, 2 dynamic equaliser,
// 3 compressor, 4 limiter, so a change of order or values here breaks their tables. The keys are
// the built-ins' parameter names; the real ZamEQ2 has no "Output gain" and the real ZaMaximX2 no
// "Input Gain", and a test counts on exactly those two warnings.
const char* kPodcastPlugins = R"([
  {"id": "zgt2", "name": "ZamGateX2", "params": {"Threshold": -40, "Attack": 5}},
  {"id": "zeq2", "name": "ZamEQ2", "params": {"Boost/Cut 1": 0, "Output gain": 0}},
  {"id": "zmdq", "name": "ZamDynamicEQ", "params": {"Threshold": -18}},
  {"id": "zcp2", "name": "ZamCompX2", "params": {"Makeup": 3}},
  {"id": "zmx2", "name": "ZaMaximX2", "params": {"Input Gain": 0, "Threshold": -1}}])";

// What one load leaves behind. `ok` has no value of its own until load() has run its lambda, and
// `warnings` holds the text written to stderr meanwhile.
struct Loaded {
  bool ok;
  std::string error;
  std::string warnings;
};

// Kept apart from load() so that a test can let loadPreset's exception pass through and catch it,
// with no capture of stderr in between.
bool loadInto(Chain& chain, const json& preset, bool mock, const Scanned& scanned,
              std::string& error, double rate = 48000.0) {
  // Filled by position, so it depends on the field order of PresetContext. No test here hands
  // process() more than 512 frames at a time, in line with the 512 given here.
  const brellow::PresetContext context{scanned, rate, 512, mock};
  return brellow::loadPreset(preset, context, brellow::standardPluginFactory(), chain, error);
}

Loaded load(Chain& chain, const json& preset, bool mock = true, const Scanned& scanned = {},
            double rate = 48000.0) {
  // The lambda writes `ok` and `error` into `out` by reference, while the captured text comes back
  // as stderrOf's result; one call thus gives all three fields.
  Loaded out;
  out.warnings = brellow::test::stderrOf(
      [&] { out.ok = loadInto(chain, preset, mock, scanned, out.error, rate); });
  return out;
}

// The five zam plug-ins a preset names, as a scan finds them.
Scanned zamPlugins() {
  // The names must match the preset's. The paths are the system's VST3 folder, so tests load from
  // this list only after zamPluginsInstalled() says the plug-ins are there.
  Scanned scanned;
  for (const char* name : {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"})
    scanned.push_back({name, std::string("/usr/lib/vst3/") + name + ".vst3"});
  return scanned;
}

// One number per slot, in chain order: 2 for a stereo plug-in, 1 for a mono one, whose slot holds
// two instances.
std::vector<int> channelsOf(const Chain& chain) {
  std::vector<int> out;
  for (const auto& slot : chain.slots()) out.push_back(slot.channels);
  return out;
}

// A chain that already holds slots, to see that a failed load leaves none.
Chain loaded() {
  // EXPECT, not ASSERT, because a fatal assertion returns without a value and so compiles only in
  // functions returning void.
  Chain chain;
  EXPECT_TRUE(load(chain, json{{"plugins", json::parse(kPodcastPlugins)}}).ok);
  return chain;
}

}  // namespace

// An empty array is a valid preset, unlike a missing one, which is a failure. With no keys beside
// it, the name, loudness target and true peak take their defaults.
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
    // A mono slot gives 3 - 1 = 2 instances, a stereo slot 3 - 2 = 1. It is an ASSERT because the
    // loop below would pass without checking anything if the list were empty.
    ASSERT_EQ(slot.plugins.size(), static_cast<std::size_t>(3 - slot.channels));  // mono: a pair
    for (const auto& plugin : slot.plugins) EXPECT_EQ(plugin->name(), names[i]);
  }
  EXPECT_EQ(channelsOf(chain), (std::vector<int>{2, 1, 1, 2, 2}));
  EXPECT_EQ(chain.getSlotParam(0, "Threshold"), -40.0f);
  EXPECT_EQ(chain.getSlotParam(3, "Makeup"), 3.0f);
  EXPECT_EQ(chain.sampleRate(), 48000.0);
}

// Checks what each slot is given for levelling and probing. `levelKey` names the parameter that
// levelling moves, `probe` a parameter with the value the preset gives it and a fallback.
// Equalisers have neither, hence the empty keys and zeros.
TEST(Preset, TheGateCompressorAndLimiterGetTheirRolesWithThePresetsValues) {
  Chain chain;
  ASSERT_TRUE(load(chain, json{{"plugins", json::parse(kPodcastPlugins)}}).ok);
  struct Expected {
    SlotRole role;
    const char* levelKey;
    const char* probeKey;
    double preset, fallback;
  };
  // In slot order. The limiter shows that the two keys can differ: its level is moved through
  // "Input Gain", while its probe watches "Threshold", set to -1 by the preset with a fallback of
  // 0.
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
  // The second load replaced all five slots, so slot 0 is the new gate. Its probe expects -60,
  // which is not the -50 that the built-in's "Threshold" reads when no preset value is set.
  EXPECT_EQ(chain.slots()[0].probe.presetValue, -60.0);
}

// These failures are reported through the return value and `error`, not by exceptions. An object
// under "plugins" counts as no array, and a missing id is treated as an empty one. In the third
// case a good gate comes before the unknown id, so slots already built must go as well.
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
    // Starting from five slots makes the final empty() mean something: a fresh chain would be
    // empty even if the failed load had touched nothing.
    Chain chain = loaded();
    const Loaded l = load(chain, json::parse(c.preset));
    EXPECT_FALSE(l.ok) << c.preset;
    EXPECT_EQ(l.error, c.error);
    EXPECT_TRUE(chain.empty());
  }
}

// A wrong type in the preset's structure throws, whereas a wrong type inside "params" is only
// skipped. Callers of loadPreset must therefore expect both a false result and an exception.
TEST(Preset, KeysOfTheWrongTypeThrowTheLibrarysTypeError) {
  const char* presets[] = {
      R"({"chain": 5, "plugins": []})",
      R"({"target_lufs": "-16", "plugins": []})",
      R"({"plugins": [7]})",
      R"({"plugins": [{"id": 12}]})",
      R"({"plugins": [{"id": "zgt2", "channel": true}]})",
      R"({"plugins": [{"id": "zgt2", "trim_db": "3"}]})",
      R"({"plugins": [{"id": "zgt2", "vst_state": "AAAA"}]})",
      R"({"plugins": [{"id": "zgt2", "vst_state": {"component": 5}}]})",
      R"([1, 2])",
  };
  for (const char* text : presets) {
    Chain chain = loaded();
    std::string error;
    // The parse sits inside the macro too, but malformed text would throw parse_error, a different
    // type, and fail the test. The chain must end up empty even though the load was left by an
    // exception.
    EXPECT_THROW(loadInto(chain, json::parse(text), true, {}, error), json::type_error) << text;
    EXPECT_TRUE(chain.empty());
  }
}

// Three names live side by side: the slot keeps the preset's "ZEQ2" and "Eq" as written, while the
// plug-in inside reports its own "ZamEQ2".
TEST(Preset, BuiltInIdsIgnoreLetterCaseAndTheSlotKeepsThePresetsId) {
  Chain chain;
  ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [{"id": "ZEQ2", "name": "Eq"}]})")).ok);
  EXPECT_EQ(chain.slots()[0].id, "ZEQ2");
  EXPECT_EQ(chain.slots()[0].name, "Eq");
  EXPECT_EQ(chain.slots()[0].plugins[0]->name(), "ZamEQ2");
}

// Seven entries become three slots. The four marked equaliser entries fold into slot 0 and the two
// compressor entries into slot 1, each with the values of its first entry: +3 and not -3, 5 and
// not 9. The last equaliser has no "channel" and opens a slot of its own.
TEST(Preset, AMonoPluginAlwaysComesAsAPairAndPerChannelEntriesMakeOne) {
  Chain chain;
  ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L", "params": {"Boost/Cut 1": 3}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "R", "params": {"Boost/Cut 1": -3}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L"},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "R"},
    {"id": "zcp2", "name": "ZamCompX2", "channel": "L", "params": {"Ratio": 5}},
    {"id": "zcp2", "name": "ZamCompX2", "channel": "R", "params": {"Ratio": 9}},
    {"id": "zeq2", "name": "ZamEQ2", "params": {"Boost/Cut 2": 4}}]})"))
                  .ok);
  ASSERT_EQ(chain.slots().size(), 3u);
  ASSERT_EQ(chain.slots()[0].plugins.size(), 2u);
  // Both halves get the first entry's value; the right channel's -3 is dropped. The parameter is
  // read here by its key "boost1", though the preset set it as "Boost/Cut 1".
  for (const auto& plugin : chain.slots()[0].plugins) EXPECT_EQ(plugin->getParam("boost1"), 3.0f);
  // Compares the pointers: each channel needs its own instance, since a shared one would mix the
  // filter memory of left and right.
  EXPECT_NE(chain.slots()[0].plugins[0], chain.slots()[0].plugins[1]);
  ASSERT_EQ(chain.slots()[1].plugins.size(), 1u);  // a stereo plug-in needs no pair
  EXPECT_EQ(chain.slots()[1].plugins[0]->getParam("Ratio"), 5.0f);
  ASSERT_EQ(chain.slots()[2].plugins.size(), 2u);  // not marked per channel: a pair all the same
  for (const auto& plugin : chain.slots()[2].plugins) EXPECT_EQ(plugin->getParam("boost2"), 4.0f);
}

TEST(Preset, BuiltInsRunAtTheChainsRate) {
  // A +6 dB bell at 1 kHz, loaded at 44.1 kHz, gives a 1 kHz tone exactly 6 dB.
  for (double rate : {44100.0, 96000.0}) {
    Chain chain;
    ASSERT_TRUE(load(chain, json::parse(R"({"plugins": [{"id": "zeq2",
      "params": {"Boost/Cut 1": 6, "Frequency 1": 1000}}]})"),
                     true, {}, rate)
                    .ok);
    const int frames = static_cast<int>(rate);  // one second, the last 100 ms measured
    std::vector<float> in(frames), out(frames);
    for (int i = 0; i < frames; ++i)
      in[i] = 0.1f * std::sin(2.0 * 3.14159265358979 * 1000.0 * i / rate);
    for (int at = 0; at < frames; at += 512) {
      // The last block is shorter: at 44.1 kHz, 86 full blocks cover 44032 frames and 68 remain.
      const int n = std::min(512, frames - at);
      float* inPtr[1] = {in.data() + at};
      float* outPtr[1] = {out.data() + at};
      chain.process(inPtr, outPtr, n, 1);
    }
    double inPower = 0.0, outPower = 0.0;
    // The filter's start-up has died away by the last tenth, which holds 100 whole periods of the
    // tone, so the power ratio is that of the steady sine.
    for (int i = frames - frames / 10; i < frames; ++i) {
      inPower += static_cast<double>(in[i]) * in[i];
      outPower += static_cast<double>(out[i]) * out[i];
    }
    EXPECT_NEAR(10.0 * std::log10(outPower / inPower), 6.0, 0.01) << rate;
  }
}

// Guards the two ways a chain handles stereo: a pair must be set alike in both instances, and a
// stereo plug-in must treat its channels alike. Any difference would shift the image of a centred
// sound.
TEST(Preset, IdenticalChannelsComeOutIdenticalThroughBothPresets) {
  const bool zam = brellow::test::zamPluginsInstalled();
  for (const char* name : {"podcast", "beats"}) {
    for (bool mock : {true, false}) {
      // Skips only the real half; GTEST_SKIP would end the test and lose the built-in runs still
      // to come.
      if (!mock && !zam) continue;
      SCOPED_TRACE(std::string(name) + (mock ? " with built-ins" : " with the zam plug-ins"));
      Chain chain;
      const Loaded l =
          load(chain, brellow::builtinPreset(name), mock, mock ? Scanned{} : zamPlugins());
      ASSERT_TRUE(l.ok) << l.error;
      std::vector<float> in(512), left(512), right(512);
      for (int b = 0; b < 100; ++b) {
        for (int i = 0; i < 512; ++i) {
          const double t = (b * 512 + i) / 48000.0;
          // A slow 2 Hz swell moves the level up and down, so that level-dependent processors have
          // work to do, while the pitch term hops between 200, 3200 and 6200 Hz from sample to
          // sample. The 100 blocks last about 1.07 s, roughly two swells.
          in[i] =
              static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * 2.0 * t) *
                                 std::sin(2.0 * 3.14159265358979 * (200.0 + 3000.0 * (i % 3)) * t));
        }
        // Both inputs point at one buffer, so the channels are identical by construction; the
        // outputs need separate ones.
        float* inPtr[2] = {in.data(), in.data()};
        float* outPtr[2] = {left.data(), right.data()};
        chain.process(inPtr, outPtr, 512, 2);
        for (int i = 0; i < 512; ++i) {
          if (mock) {
            // Built-ins must agree to the last bit; real plug-ins get a small tolerance.
            ASSERT_EQ(left[i], right[i]) << "block " << b << " frame " << i;
          } else {
            ASSERT_NEAR(left[i], right[i], 1e-6) << "block " << b << " frame " << i;
          }
        }
      }
    }
  }
}

// A string or boolean value and a "params" that is an array are passed over in silence; only a
// number under an unknown name is warned about. One bad value does not stop the others: "Release"
// still arrives.
TEST(Preset, ParamsOfOtherTypesAreSkippedAndUnknownKeysWarned) {
  Chain chain;
  const Loaded l = load(chain, json::parse(R"({"plugins": [
    {"id": "zgt2", "name": "ZamGateX2",
     "params": {"Threshold": "x", "Attack": true, "Bogus": 1, "Release": 300.5}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L", "params": {"Nope": 2}},
    {"id": "zcp2", "params": [1, 2]}]})"));
  ASSERT_TRUE(l.ok);
  // The whole text is compared, so wording and order count. "Nope" appears once although its slot
  // holds two instances.
  EXPECT_EQ(l.warnings,
            "Chain: preset param 'Bogus' did not match any parameter on 'ZamGateX2' (slot zgt2); "
            "check the VST3 title.\n"
            "Chain: preset param 'Nope' did not match any parameter on 'ZamEQ2' (slot zeq2); "
            "check the VST3 title.\n");
  EXPECT_EQ(chain.getSlotParam(0, "Threshold"), -50.0f);  // the built-in's default
  EXPECT_EQ(chain.getSlotParam(0, "Release"), 300.5f);
}

// Two ways to end with a built-in outside mock mode: the file is found but is no module, or no
// scanned name matches. Only the first leaves a loadError and a warning; neither fails the load.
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
  // rfind with position 0 tests for a prefix. What follows the colon is the system's own message
  // and differs between machines, so it is only reused in the next check.
  EXPECT_EQ(eq.loadError.rfind("cannot load module '" + broken + "': ", 0), 0u) << eq.loadError;
  EXPECT_EQ(l.warnings, "Chain: real VST 'zameq2' failed to load (" + eq.loadError +
                            "), using built-in DSP for this slot.\n");
  EXPECT_TRUE(chain.slots()[1].loadError.empty());  // "ZamGate X2" is not "ZamGateX2"
}

TEST(Preset, RealPluginsFillEverySlotAndUnknownTitlesAreWarned) {
  if (!brellow::test::zamPluginsInstalled()) GTEST_SKIP();
  const Scanned scanned = zamPlugins();
  Chain chain;
  json preset = {{"plugins", json::parse(kPodcastPlugins)}};
  // A lone "L" with no "R" after it. It must become a sixth slot with a full pair, not join the
  // unmarked equaliser in slot 1.
  preset["plugins"].push_back(json::parse(R"({"id": "zeq2", "name": "ZamEQ2", "channel": "L"})"));
  const Loaded l = load(chain, preset, false, scanned);
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(chain.slots().size(), 6u);
  for (const auto& slot : chain.slots()) EXPECT_TRUE(slot.isVst) << slot.name;
  EXPECT_EQ(channelsOf(chain), (std::vector<int>{2, 1, 1, 2, 2, 1}));
  EXPECT_EQ(chain.slots()[5].plugins.size(), 2u);  // a pair of real instances
  // Needs a tolerance: VST3 parameters travel as normalised values from 0 to 1, so -40 may come
  // back slightly off.
  EXPECT_NEAR(chain.getSlotParam(0, "Threshold"), -40.0f, 1e-3);
  EXPECT_EQ(l.warnings,
            "Chain: preset param 'Output gain' did not match any parameter on 'ZamEQ2' (slot "
            "zeq2); check the VST3 title.\n"
            "Chain: preset param 'Input Gain' did not match any parameter on 'ZaMaximX2' (slot "
            "zmx2); check the VST3 title.\n");
  // At 48 kHz this is 10 ms for the whole chain.
  EXPECT_EQ(chain.latencySamples(), 480);
}

// One entry can carry values for both kinds of plug-in. "vst_params" replaces "params" for a real
// plug-in instead of adding to it, and a built-in ignores it without a warning.
TEST(Preset, VstParamsGoToARealPluginAndParamsToABuiltIn) {
  const json preset = json::parse(R"({"plugins": [
    {"id": "zmx2", "name": "ZaMaximX2", "params": {"Input Gain": 3, "Threshold": -2},
     "vst_params": {"Output Ceiling": -2, "Release": 40}},
    {"id": "zcp2", "name": "ZamCompX2", "params": {"Makeup": 5}}]})");
  // Built-ins: "params", and the limiter's usual probe.
  Chain mock;
  const Loaded m = load(mock, preset);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.warnings, "");
  EXPECT_EQ(mock.getSlotParam(0, "Input Gain"), 3.0f);
  EXPECT_EQ(mock.getSlotParam(0, "Threshold"), -2.0f);
  EXPECT_EQ(mock.slots()[0].probe.key, "Threshold");
  EXPECT_EQ(mock.slots()[0].probe.presetValue, -2.0);

  // Placed after the built-in half, so that those checks run on machines without the plug-ins.
  if (!brellow::test::zamPluginsInstalled()) GTEST_SKIP();
  Chain real;
  const Loaded r = load(real, preset, false, zamPlugins());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.warnings, "");  // "Input Gain" never reaches ZaMaximX2
  ASSERT_TRUE(real.slots()[0].isVst);
  EXPECT_NEAR(real.getSlotParam(0, "Output Ceiling"), -2.0f, 1e-3);
  EXPECT_NEAR(real.getSlotParam(0, "Release"), 40.0f, 1e-3);
  // The entry's "params" ask for -2 here; reading 0 proves that they were not merged in, even for
  // a name the real plug-in knows.
  EXPECT_NEAR(real.getSlotParam(0, "Threshold"), 0.0f, 1e-3);  // untouched: its default
  // The probe follows the values in use: with "vst_params" it watches "Output Ceiling" and expects
  // that entry's -2, where the built-in's probe watched "Threshold".
  EXPECT_EQ(real.slots()[0].probe.key, "Output Ceiling");
  EXPECT_EQ(real.slots()[0].probe.presetValue, -2.0);
  // Without "vst_params" the "params" go to the real plug-in too.
  EXPECT_NEAR(real.getSlotParam(1, "Makeup"), 5.0f, 1e-3);
}
