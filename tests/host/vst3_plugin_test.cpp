// Hosting VST3 plug-ins: loading and its failures, the set-up and teardown sequence, buses and
// channel layouts, parameters and their delivery to the processor, blocks longer than the
// set-up's, restarts, edits and exceptions, on the project's fixture plug-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/vst3_plugin.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "tests/fixtures/vst3/fixture_log.h"
#include "tests/host/host_bundle_test.h"
#include "tests/support/test_support.h"

using brellow::ParamInfo;
using brellow::Vst3Plugin;
using namespace brellow::test;

namespace {

// Checks Vst3Plugin from the outside: each test loads a fixture class by name, drives it through
// load, setParam, process and reset, and then reads what the fixture wrote down. The shared log
// has two parts: calls holds "Class:call" lines and shows the order of set-up and teardown, while
// processCalls holds one entry for each block that reached the processor. Entries pile up in both,
// so tests clear them before a step whose calls must stand alone. Sound is judged on small Stereo
// blocks, whose samples show whether the plug-in scaled them or the host passed them through.
class HostFixture : public HostBundleTest {
 protected:
  void SetUp() override { installHost(); }

  // The logged calls of `plugin`, without the "Class:" prefix.
  std::vector<std::string> calls(const std::string& plugin) const {
    // The colon is part of the prefix, so a class whose name merely begins with the same letters
    // is not picked up. "FixGain:setActive(1)" comes back as "setActive(1)", and the log's order
    // is kept, which the sequence tests depend on.
    std::vector<std::string> out;
    for (const std::string& c : log->calls)
      if (c.rfind(plugin + ":", 0) == 0) out.push_back(c.substr(plugin.size() + 1));
    return out;
  }

  // Compares the whole text, arguments included: "setActive(0)" does not answer for
  // "setActive(1)", and a call logged with a longer argument list must be spelled out in full.
  bool called(const std::string& plugin, const std::string& call) const {
    const auto list = calls(plugin);
    return std::find(list.begin(), list.end(), call) != list.end();
  }
};

// One block with its channel pointers. The outputs start at 9.0, a value the inputs do not use, so
// a frame that nobody wrote cannot pass for sound. The default levels differ between left and
// right, which exposes swapped channels, and are exact in binary, so results can be compared with
// ==.
struct Stereo {
  explicit Stereo(int frames, float left = 0.25f, float right = -0.5f)
      : l(frames, left), r(frames, right), outL(frames, 9.0f), outR(frames, 9.0f) {}
  // Must stay declared before the pointer arrays: members are initialised in declaration order,
  // and the arrays take data() from these vectors.
  std::vector<float> l, r, outL, outR;
  // These point into this object's own vectors. A copied Stereo would still point at the buffers
  // of the one it was copied from.
  float* in[2] = {l.data(), r.data()};
  float* out[2] = {outL.data(), outR.data()};
};

}  // namespace

TEST_F(HostFixture, LoadFailuresNameTheirReasonAndLeaveNothingBehind) {
  struct Case {
    std::string className;
    std::string error;
  };
  // "Fix Gain" fails just like "Missing": class names are matched without regard to case, but
  // white space counts, unlike in parameter keys.
  const Case cases[] = {
      {"Missing", "no Audio Module Class in '" + bundle + "'"},
      {"Fix Gain", "no Audio Module Class in '" + bundle + "'"},
      {"FixInitFails", "PlugProvider failed to initialise 'FixInitFails'"},
      {"FixNoController", "plugin 'FixNoController' has no component or controller"},
      {"FixNoProcessor", "plugin 'FixNoProcessor' has no audio processor"},
      {"FixSetupFails", "failed to activate 'FixSetupFails'"},
      {"FixProcessingFails", "failed to activate 'FixProcessingFails'"},
      {"FixRefusesLayout", "failed to activate 'FixRefusesLayout'"},
  };
  for (const Case& c : cases) {
    // A marker value, so a load that fails without setting a reason shows up in the comparison
    // below.
    std::string error = "untouched";
    EXPECT_FALSE(Vst3Plugin::load(bundle, c.className, 48000.0, 512, error)) << c.className;
    EXPECT_EQ(error, c.error);
  }
  // Every component that was made is terminated (when initialised) and destroyed again.
  for (const char* name : {"FixNoController", "FixNoProcessor", "FixSetupFails",
                           "FixProcessingFails", "FixRefusesLayout"}) {
    EXPECT_TRUE(called(name, "terminate")) << name;
    EXPECT_TRUE(called(name, "destroyed")) << name;
  }
  // Initialisation did not succeed here, so there is nothing to terminate, but the object still
  // has to be released.
  EXPECT_FALSE(called("FixInitFails", "terminate"));
  EXPECT_TRUE(called("FixInitFails", "destroyed"));
  // The set-up comes before the component is switched on: a refused one never switches it on;
  // a failure after that switches it off again.
  EXPECT_EQ(calls("FixSetupFails").back(), "destroyed");
  EXPECT_FALSE(called("FixSetupFails", "setActive(1)"));
  EXPECT_TRUE(called("FixProcessingFails", "setActive(0)"));
  EXPECT_FALSE(called("FixRefusesLayout", "setActive(1)"));
}

TEST_F(HostFixture, AModuleThatCannotBeLoadedReportsTheLoadersText) {
  std::string error;
  const std::string missing = (folder.path() / "Nothing.vst3").string();
  EXPECT_FALSE(Vst3Plugin::load(missing, "", 48000.0, 512, error));
  EXPECT_EQ(error.rfind("cannot load module '" + missing + "': ", 0), 0u) << error;
  // The text after the prefix comes from the system's loader and varies, so the test only asks
  // that there is some.
  EXPECT_GT(error.size(), ("cannot load module '" + missing + "': ").size());
}

TEST_F(HostFixture, ClassNamesMatchIgnoringLetterCaseAndAnEmptyNamePicksTheFirstClass) {
  auto byCase = load("fIXgAIN");
  ASSERT_TRUE(byCase);
  // The name reported is the class's own spelling, not the one asked for.
  EXPECT_EQ(byCase->name(), "FixGain");
  EXPECT_EQ(byCase->id(), "FxCa");
  auto first = load("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "FixGain");
}

TEST_F(HostFixture, SetsUpInOrderWithAHostContextAndTearsDownInReverse) {
  auto plugin = load("FixGain", 44100.0, 256);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(log->hostName, "Brellow VST Bridge");
  EXPECT_EQ(log->lastSampleRate, 44100.0);
  EXPECT_EQ(log->lastMaxSamples, 256);
  EXPECT_EQ(log->lastProcessMode, 0);  // real-time
  // The arrangement numbers are the SDK's speaker bit masks: 3 is left (1) plus right (2).
  // Activation comes after the buses and the processing set-up are settled, and setProcessing(1)
  // comes last, once the component is active.
  EXPECT_EQ(calls("FixGain"),
            (std::vector<std::string>{"initialize", "controllerInitialize", "connect",
                                      "controllerConnect", "setComponentHandler",
                                      "setComponentState", "setBusArrangements(3,3)",
                                      "activateBus(in,0,1)", "activateBus(out,0,1)",
                                      "setupProcessing", "setActive(1)", "setProcessing(1)"}));
  log->calls.clear();
  // This is the smart pointer's reset and destroys the plug-in; plugin->reset(rate, frames) in
  // other tests keeps it and activates it again.
  plugin.reset();
  EXPECT_EQ(calls("FixGain"),
            (std::vector<std::string>{"setProcessing(0)", "setActive(0)", "disconnect",
                                      "controllerDisconnect", "controllerTerminate",
                                      "controllerDestroyed", "terminate", "destroyed"}));
}

TEST_F(HostFixture, ChannelCountComesFromTheFirstInputBusClampedToOneOrTwo) {
  const std::pair<const char*, int> cases[] = {
      {"FixGain", 2}, {"FixMono", 1}, {"FixSixIn", 2}, {"FixZeroIn", 1}, {"FixBusFails", 2}};
  for (const auto& [name, channels] : cases) {
    auto plugin = load(name);
    ASSERT_TRUE(plugin) << name;
    EXPECT_EQ(plugin->numChannels(), channels) << name;
    // The arrangement requested has to agree with the count reported. One channel goes with
    // 524288, the SDK's mono speaker bit (1 << 19), and two channels with 3.
    const std::string arrangement =
        channels == 1 ? "setBusArrangements(524288,524288)" : "setBusArrangements(3,3)";
    EXPECT_TRUE(called(name, arrangement)) << name;
  }
}

TEST_F(HostFixture, ProcessingThatIsNotImplementedStillCountsAsProcessing) {
  auto plugin = load("FixNotImplemented");
  ASSERT_TRUE(plugin);
  Stereo block(8);
  plugin->process(block.in, block.out, 8, 2);
  // The logged call shows that the block reached the processor. The output alone would not, since
  // a host that merely passes audio through would also give 0.25.
  ASSERT_EQ(log->processCalls.size(), 1u);
  EXPECT_EQ(block.outL[0], 0.25f);
}

TEST_F(HostFixture, ParametersListTitlesRangesAndFlagsInControllerOrder) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  const std::vector<ParamInfo> params = plugin->parameters();
  // Has to stop the test on a mismatch, because the loop below indexes the five expected entries
  // by the size of params.
  ASSERT_EQ(params.size(), 5u);
  struct Expected {
    std::string symbol, name;
    float min, max, def;
    bool readOnly;
  };
  // The symbol is the short title, or the full title where the short one is empty, as for "Beta
  // Value". Ranges and defaults are in plain units rather than 0 to 1. Characters outside ASCII
  // become one "?" for each UTF-16 unit.
  const Expected expected[] = {
      {"Al", "Alpha", 0, 10, 5, false},
      {"Beta Value", "Beta Value", -1, 1, 0, false},
      {"Gn", "Gain", 0, 4, 1, false},
      {"Meter", "Meter", 0, 1, 0, true},
      {"Temp ?C ??", "Temp ?C ??", 0, 100, 20, false},  // a non-BMP character takes two units
  };
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].symbol, expected[i].symbol);
    EXPECT_EQ(params[i].name, expected[i].name);
    EXPECT_FLOAT_EQ(params[i].minValue, expected[i].min);
    EXPECT_FLOAT_EQ(params[i].maxValue, expected[i].max);
    EXPECT_FLOAT_EQ(params[i].defaultValue, expected[i].def);
    EXPECT_EQ(params[i].readOnly, expected[i].readOnly);
  }
}

TEST_F(HostFixture, KeysMatchTitlesOrShortTitlesIgnoringCaseAndWhiteSpace) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  // Keys are compared with the "?" form of a title, so the last key, which spells a degree sign
  // and an emoji in UTF-8, finds nothing. Its literal is split because C is a hex digit and would
  // otherwise be read as part of the \xB0 escape.
  const std::pair<std::string, bool> keys[] = {
      {"Alpha", true},
      {" ALPHA\t", true},
      {"al", true},
      {"A l", true},
      {"betavalue", true},
      {"Beta\nValue", true},
      {"Beta", false},
      {" ", true},  // an empty key names the first parameter with an empty short title
      {"Temp ?C ??", true},
      {"Temp \xC2\xB0"
       "C \xF0\x9F\x98\x80",
       false},
  };
  for (const auto& [key, matches] : keys) {
    // 0.5 lies inside the range of each parameter matched here, so it reads back without being
    // limited. The key " " shrinks to an empty key and lands on Beta Value, whose short title is
    // empty.
    EXPECT_EQ(plugin->setParam(key, 0.5f), matches) << key;
    if (matches) {
      EXPECT_FLOAT_EQ(plugin->getParam(key), 0.5f) << key;
    }
  }
  // An unknown key reads as 0.0, the same as a parameter that stands at zero; only the result of
  // setParam tells the two apart.
  EXPECT_EQ(plugin->getParam("Nothing"), 0.0f);
}

TEST_F(HostFixture, ReadOnlyParametersAreReadButNeverSet) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->setParam("Meter", 0.5f));
  EXPECT_FLOAT_EQ(plugin->getParam("Meter"), 0.0f);
  Stereo block(8);
  plugin->process(block.in, block.out, 8, 2);
  // 9 is the meter's id. at(0) throws if no block reached the processor, so the loop cannot pass
  // merely for lack of a call.
  for (const auto& change : log->processCalls.at(0).changes) EXPECT_NE(change.id, 9u);
}

TEST_F(HostFixture, ValuesAreLimitedToTheParameterRange) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  // A value out of range is still accepted: 50 ends at Alpha's upper limit of 10, and -7 below at
  // Beta Value's lower limit of -1. The result true means that the parameter was found and set,
  // not that the value was taken as given.
  EXPECT_TRUE(plugin->setParam("Alpha", 50.0f));
  EXPECT_FLOAT_EQ(plugin->getParam("Alpha"), 10.0f);
  EXPECT_TRUE(plugin->setParam("Beta Value", -7.0f));
  EXPECT_FLOAT_EQ(plugin->getParam("Beta Value"), -1.0f);
}

TEST_F(HostFixture, ChangesReachTheProcessorOnceInIdOrderAndAgainAfterReset) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->setParam("Alpha", 2.0f));       // id 7
  ASSERT_TRUE(plugin->setParam("Beta Value", 0.0f));  // id 3
  ASSERT_TRUE(plugin->setParam("Beta Value", 1.0f));  // only the later value goes
  Stereo block(16);
  plugin->process(block.in, block.out, 16, 2);
  plugin->process(block.in, block.out, 16, 2);
  // Queues the values set so far once more, although the first block had already delivered them.
  plugin->reset(48000.0, 512);
  plugin->process(block.in, block.out, 0, 2);  // a zero-frame block still runs the processor
  ASSERT_EQ(log->processCalls.size(), 3u);
  using Change = brellow::fixture::ProcessCall::Change;
  // Also checks that each parameter arrives with a single point, so setting Beta Value twice
  // leaves no trace of the first value.
  auto ids = [](const std::vector<Change>& changes) {
    std::vector<std::pair<std::uint32_t, double>> out;
    for (const Change& c : changes) {
      EXPECT_EQ(c.points, 1);
      out.emplace_back(c.id, c.value);
    }
    return out;
  };
  // The processor gets normalised values: Alpha 2 in 0..10 is 0.2, Beta Value 1 in -1..1 is (1 +
  // 1) / 2 = 1.0. Id 3 comes first although Alpha was set first. The comparison is exact, so the
  // conversion has to be done in double; 0.2f widened to double is not equal to 0.2.
  const std::vector<std::pair<std::uint32_t, double>> both = {{3, 1.0}, {7, 0.2}};
  EXPECT_EQ(ids(log->processCalls[0].changes), both);
  EXPECT_TRUE(log->processCalls[1].changes.empty());
  EXPECT_EQ(ids(log->processCalls[2].changes), both);
  EXPECT_EQ(log->processCalls[2].numSamples, 0);
  for (const auto& call : log->processCalls) EXPECT_TRUE(call.hadOutputChanges);
  EXPECT_FLOAT_EQ(plugin->getParam("Alpha"), 2.0f);  // values survive the reset
}

TEST_F(HostFixture, GainChangesTheSoundFromTheNextBlockOnTheChannelsThePluginTakes) {
  struct Case {
    const char* plugin;
    int inputChannels;
    float right;  // the right output: scaled, or copied by a mono plug-in
  };
  for (const Case& c : {Case{"FixGain", 2, -1.0f}, Case{"FixMono", 1, -0.5f}}) {
    // Both cases write to the same log, and the checks below expect exactly one call, at index 0.
    log->processCalls.clear();
    auto plugin = load(c.plugin);
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->setParam("Gain", 2.0f));
    Stereo block(32);
    plugin->process(block.in, block.out, 32, 2);
    EXPECT_FLOAT_EQ(block.outL[31], 0.5f) << c.plugin;
    EXPECT_EQ(block.outR, std::vector<float>(32, c.right)) << c.plugin;
    ASSERT_EQ(log->processCalls.size(), 1u);
    EXPECT_EQ(log->processCalls[0].inputChannels, c.inputChannels) << c.plugin;
  }
}

TEST_F(HostFixture, AStereoPluginGivenOneChannelGetsItOnBothAndTheLeftComesBack) {
  auto stereo = load("FixGain");
  ASSERT_TRUE(stereo);
  ASSERT_TRUE(stereo->setParam("Gain", 2.0f));
  std::vector<float> in(8, 0.125f), out(8, 0.0f);
  // There is only one pointer in each array, so with a channel count of 1 the host must not touch
  // index 1. The plug-in's second channel has to come from the host's side.
  float* inPtr[1] = {in.data()};
  float* outPtr[1] = {out.data()};
  stereo->process(inPtr, outPtr, 8, 1);
  ASSERT_EQ(log->processCalls.size(), 1u);
  EXPECT_EQ(log->processCalls[0].inputChannels, 2);
  EXPECT_EQ(log->processCalls[0].outputChannels, 2);
  EXPECT_TRUE(log->processCalls[0].inputChannelsRepeat);
  EXPECT_EQ(out, std::vector<float>(8, 0.25f));
  EXPECT_EQ(in, std::vector<float>(8, 0.125f));
}

TEST_F(HostFixture, ASideChainBusIsArrangedAndLeftInactive) {
  auto plugin = load("FixSideChain");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->numChannels(), 2);
  // Stereo main buses, the mono side-chain input as the plug-in has it; only it is off.
  EXPECT_TRUE(called("FixSideChain", "setBusArrangements(3,3)[2,1,in524288]"));
  EXPECT_TRUE(called("FixSideChain", "activateBus(in,0,1)"));
  EXPECT_TRUE(called("FixSideChain", "activateBus(in,1,0)"));
  EXPECT_TRUE(called("FixSideChain", "activateBus(out,0,1)"));
  Stereo block(16);
  plugin->process(block.in, block.out, 16, 2);
  ASSERT_EQ(log->processCalls.size(), 1u);
  // Switching the side chain off does not remove it from the block: the processor still sees two
  // input buses, the second with its one channel.
  EXPECT_EQ(log->processCalls[0].numInputs, 2);
  EXPECT_EQ(log->processCalls[0].numOutputs, 1);
  EXPECT_EQ(log->processCalls[0].auxInputChannels, 1);
  EXPECT_EQ(block.outL, block.l);
}

TEST_F(HostFixture, LongBlocksGoInPiecesOfTheSetUpSizeWithTheChangesInTheFirst) {
  auto plugin = load("FixGain", 48000.0, 64);
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->setParam("Gain", 2.0f));
  Stereo block(200);
  // A ramp ties each frame to its position. With gain 2, frame 64 must come out as 128; a second
  // piece that started again from the beginning of the buffer would give 0 there.
  for (int i = 0; i < 200; ++i) block.l[i] = static_cast<float>(i);
  plugin->process(block.in, block.out, 200, 2);
  std::vector<int> sizes;
  for (const auto& call : log->processCalls) sizes.push_back(call.numSamples);
  // 200 = 3 x 64 + 8, so the last piece is shorter than the set-up size.
  EXPECT_EQ(sizes, (std::vector<int>{64, 64, 64, 8}));
  EXPECT_EQ(log->processCalls[0].changes.size(), 1u);
  for (std::size_t i = 1; i < log->processCalls.size(); ++i)
    EXPECT_TRUE(log->processCalls[i].changes.empty()) << i;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(block.outL[i], 2.0f * static_cast<float>(i)) << i;
  EXPECT_EQ(block.outR, std::vector<float>(200, -1.0f));
}

TEST_F(HostFixture, AnExceptionFromProcessBypassesThePluginForGood) {
  auto plugin = load("FixThrows");
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->failed());
  Stereo block(32);
  const std::string err = stderrOf([&] { plugin->process(block.in, block.out, 32, 2); });
  EXPECT_EQ(err,
            "Plug-in 'FixThrows' threw an exception in process (fixture failure); it is bypassed "
            "from now on.\n");
  EXPECT_TRUE(plugin->failed());
  // The block in which the exception was thrown must also come out as its input, not half written
  // or still at 9.0.
  EXPECT_EQ(block.outL, block.l);
  EXPECT_EQ(block.outR, block.r);
  Stereo next(32, 0.5f, 0.5f);
  // Silence on stderr shows that the failure is announced once, not again for each later block.
  EXPECT_EQ(stderrOf([&] { plugin->process(next.in, next.out, 32, 2); }), "");
  EXPECT_EQ(next.outL, next.l);
  EXPECT_FALSE(plugin->setParam("Gain", 2.0f));
  EXPECT_EQ(plugin->latencySamples(), 0);
}

TEST_F(HostFixture, EditsFromThePluginsSideReachTheProcessorLikeSetParam) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  auto edit = hook<void(unsigned, double, bool)>("brellowFixtureEdit");
  ASSERT_TRUE(edit);
  Stereo block(8);
  // This first block gives the edit a baseline, so the entry at index 1 belongs to the block after
  // it.
  plugin->process(block.in, block.out, 8, 2);
  // Edits arrive normalised: 0.75 of Gain's range 0..4 is 3.0, which turns the left input of 0.25
  // into 0.75.
  edit(100, 0.75, false);  // Gain 3.0
  plugin->process(block.in, block.out, 8, 2);
  ASSERT_EQ(log->processCalls.size(), 2u);
  ASSERT_EQ(log->processCalls[1].changes.size(), 1u);
  EXPECT_EQ(log->processCalls[1].changes[0].id, 100u);
  EXPECT_DOUBLE_EQ(log->processCalls[1].changes[0].value, 0.75);
  EXPECT_FLOAT_EQ(block.outL[0], 0.75f);
  EXPECT_FLOAT_EQ(plugin->getParam("Gain"), 3.0f);
}

TEST_F(HostFixture, RestartsAreDoneBeforeTheNextBlock) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  auto restart = hook<void(int)>("brellowFixtureRestart");
  ASSERT_TRUE(restart);
  Stereo block(8);
  plugin->process(block.in, block.out, 8, 2);

  // A reload: off and on again around a fresh set-up; the values go again.
  ASSERT_TRUE(plugin->setParam("Alpha", 2.0f));
  // Delivers Alpha before the reload. Otherwise its change in the block after the reload could be
  // the original one still waiting.
  plugin->process(block.in, block.out, 8, 2);
  log->calls.clear();
  log->processCalls.clear();
  restart(Steinberg::Vst::kReloadComponent);
  EXPECT_TRUE(calls("FixGain").empty());  // nothing happens on the plug-in's own call
  plugin->process(block.in, block.out, 8, 2);
  // The same order as the first set-up from the bus arrangements on, without a new initialize or
  // connect: the objects are kept and only their processing is set up again.
  EXPECT_EQ(calls("FixGain"),
            (std::vector<std::string>{"setProcessing(0)", "setActive(0)", "setBusArrangements(3,3)",
                                      "activateBus(in,0,1)", "activateBus(out,0,1)",
                                      "setupProcessing", "setActive(1)", "setProcessing(1)"}));
  ASSERT_EQ(log->processCalls.size(), 1u);
  // Only Alpha was ever set, so it alone is sent again.
  EXPECT_EQ(log->processCalls[0].changes.size(), 1u);

  // Changed values: all of them go to the processor (read-only ones excepted).
  log->processCalls.clear();
  restart(Steinberg::Vst::kParamValuesChanged);
  plugin->process(block.in, block.out, 8, 2);
  ASSERT_EQ(log->processCalls.size(), 1u);
  std::vector<std::uint32_t> ids;
  for (const auto& change : log->processCalls[0].changes) ids.push_back(change.id);
  // Here parameters that were never set go too, in order of id: Beta Value 3, Alpha 7, Temp 11 and
  // Gain 100. The meter's 9 is missing because it is read-only.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 7, 11, 100}));
}

TEST_F(HostFixture, LatencyIsAskedFromTheProcessor) {
  auto plugin = load("FixGain");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->latencySamples(), 64);
  EXPECT_EQ(log->lastProcessMode, 0);  // real time
  // A re-activation the plug-in refuses leaves it without processing.
  plugin->reset(48000.0, 8192);
  EXPECT_EQ(plugin->latencySamples(), 0);
  // Not processing: audio passes through untouched, in place too.
  Stereo block(4);
  // Still accepted, unlike after an exception: the plug-in is only not processing, and the gain of
  // 3 must not be heard below.
  ASSERT_TRUE(plugin->setParam("Gain", 3.0f));
  plugin->process(block.in, block.out, 4, 2);
  EXPECT_EQ(block.outL, block.l);
  // Input and output are the same buffers here, so passing through has to leave the samples as
  // they are.
  plugin->process(block.in, block.in, 4, 2);
  EXPECT_EQ(block.l, std::vector<float>(4, 0.25f));
  // No block was processed before the refused reset, so an empty log covers the whole test.
  EXPECT_TRUE(log->processCalls.empty());
}
