// A client's chain in a plug-in host process, driven as a session drives it: blocks cross and
// come back processed, parameter calls and meters reach the plug-ins, and a plug-in that
// crashes, aborts, hangs, puts out NaN or crashes while loading costs only its slot: the block
// in flight comes back unprocessed, the slot passes audio through and says so, one line names
// the client, the plug-in and the cause, and a new host carries the rest of the chain on with
// the settings made before. The state of its plug-ins comes from the host and loads into another.
// The fixture plug-ins are in tests/fixtures/vst3/misbehaving_fixtures.cpp and state_fixtures.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/executable_path.h"
#include "platform/utf8_path.h"
#include "plugin_host/hosted_chain.h"
#include "preset/chain_preset.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#endif

namespace brellow {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFrames = 512;

// Console lines the hosted chain reports, for a test to wait for.
class Lines {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  // The first line holding `text`, waiting for it at most a minute; "" when none came.
  std::string waitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, 60s, [&] {
      for (const std::string& line : lines_)
        if (line.find(text) != std::string::npos) return found = line, true;
      return false;
    });
    return found;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A block of stereo frames at `value`, and where the chain writes its answer.
struct Block {
  explicit Block(float value) : l(kFrames, value), r(kFrames, value), outL(kFrames), outR(kFrames) {}
  std::vector<float> l, r, outL, outR;
  float* in[2] = {l.data(), r.data()};
  float* out[2] = {outL.data(), outR.data()};
  // Every output sample, or NaN when they differ.
  float outValue() const {
    const float first = outL[0];
    const bool same = std::all_of(outL.begin(), outL.end(), [&](float x) { return x == first; }) &&
                      std::all_of(outR.begin(), outR.end(), [&](float x) { return x == first; });
    return same ? first : std::nanf("");
  }
};

class HostedChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = test::installBundle(folder.path(), "Misbehaving.vst3", "fx_misbehaving");
    const fs::path self = utf8ToPath(executablePath());
    setup.command = {pathToUtf8(self.parent_path() / BRELLOW_PLUGIN_HOST_NAME)};
    setup.logPath = pathToUtf8(folder.path() / "plugins.log");
    setup.client = "Tab";
    setup.report = [this](const std::string& line) { lines.add(line); };
    // A busy machine must not make a healthy host look hung; the test of a hung one shortens it.
    setup.blockLimit = 60s;
  }

  // A chain of the named fixture plug-ins, each with the built-in compressor as its stand-in.
  bool load(const std::vector<std::string>& names, Chain& chain, std::string& error) {
    json preset = {{"chain", "test"}, {"plugins", json::array()}};
    PresetContext context;
    for (const std::string& name : names) {
      preset["plugins"].push_back({{"id", "zcp2"}, {"name", name}});
      context.installed.push_back({name, pathToUtf8(bundle)});
    }
    std::vector<std::string> loadLines;
    return HostedChain::load(setup, preset, context, chain, loadLines, error);
  }

  // Runs blocks of 0.25 until one comes back at `want` (a new host has taken over), at most
  // `tries` of them; true when one did.
  static bool processesTo(Chain& chain, float want, int tries = 400) {
    for (int i = 0; i < tries; ++i) {
      Block block(0.25f);
      chain.process(block.in, block.out, kFrames, 2);
      if (block.outValue() == want) return true;
      // A control call waits for a restart under way.
      chain.getSlotParam(0, "Fuse");
    }
    return false;
  }

  test::TempDir folder;
  fs::path bundle;
  HostSetup setup;
  Lines lines;
};

TEST_F(HostedChainTest, BlocksCrossOnceAndComeBackProcessedAndControlCallsReachThePlugins) {
  Chain chain;
  std::string error;
  ASSERT_TRUE(load({"FixDouble", "FixMeter"}, chain, error)) << error;
  ASSERT_EQ(chain.slots().size(), 2u);
  for (const ChainSlot& slot : chain.slots()) {
    EXPECT_TRUE(slot.isVst);
    EXPECT_FALSE(slot.failed());
  }
  EXPECT_EQ(chain.slots()[1].plugins[0]->name(), "FixMeter");
  for (int i = 0; i < 3; ++i) {
    Block block(0.25f);
    chain.process(block.in, block.out, kFrames, 2);
    EXPECT_EQ(block.outValue(), 0.5f);
  }
  // The meter the plug-in reports on its output parameter reaches its controller.
  EXPECT_NEAR(chain.getSlotParam(1, "Level"), 0.5f, 1e-6);
  EXPECT_TRUE(chain.setSlotParam(0, "Fuse", 1.0f));
  EXPECT_EQ(chain.getSlotParam(0, "Fuse"), 1.0f);
  EXPECT_FALSE(chain.setSlotParam(0, "No such parameter", 1.0f));
  // A huge block crosses in pieces.
  std::vector<float> l(200000, 0.125f), r(200000, 0.125f);
  float* io[2] = {l.data(), r.data()};
  chain.process(io, io, 200000, 2);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float x) { return x == 0.25f; }));
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(HostedChainTest, APluginThatFailsWhileProcessingCostsOnlyItsSlot) {
  struct Case {
    const char* plugin;
    const char* cause;
    float firstOut;  // the block in flight: back unprocessed, or NaN made 0
  };
#ifdef _WIN32
  const Case cases[] = {
      {"FixSegfault", "crashed (exit code 0xC0000005)", 0.25f},
      {"FixAbort", "ended (exit code 0x00000003)", 0.25f},
      {"FixHang", "did not finish a block within 1 s", 0.25f},
      {"FixNaN", "put out samples that are not numbers in 3 blocks in a row", 0.0f},
  };
#else
  const Case cases[] = {
      {"FixSegfault", "crashed (signal 11)", 0.25f},
      {"FixAbort", "crashed (signal 6)", 0.25f},
      {"FixHang", "did not finish a block within 1 s", 0.25f},
      {"FixNaN", "put out samples that are not numbers in 3 blocks in a row", 0.0f},
  };
#endif
  setup.blockLimit = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    Chain chain;
    std::string error;
    ASSERT_TRUE(load({"FixDouble", c.plugin}, chain, error)) << error;
    ASSERT_TRUE(chain.setSlotParam(0, "Fuse", 1.0f));  // a setting the new host must keep
    Block first(0.25f);
    chain.process(first.in, first.out, kFrames, 2);
    EXPECT_EQ(first.outValue(), c.firstOut);
    for (int i = 1; i < Chain::kMaxNonFiniteBlocks; ++i) {  // what the NaN takes to fail
      Block next(0.25f);
      chain.process(next.in, next.out, kFrames, 2);
    }
    const std::string line = lines.waitFor(std::string("Plug-in ") + c.plugin + " (client Tab) ");
    EXPECT_EQ(line, std::string("Plug-in ") + c.plugin + " (client Tab) " + c.cause +
                        "; its slot now passes audio through");
    EXPECT_TRUE(processesTo(chain, 0.5f)) << "the rest of the chain processes again";
    EXPECT_TRUE(chain.slots()[1].failed());
    EXPECT_FALSE(chain.slots()[0].failed());
    EXPECT_EQ(chain.getSlotParam(0, "Fuse"), 1.0f);
  }
}

TEST_F(HostedChainTest, APluginThatCrashesWhileLoadingGivesItsSlotToTheBuiltIn) {
  Chain chain;
  std::string error;
  ASSERT_TRUE(load({"FixDouble", "FixLoadCrash", "FixDouble"}, chain, error)) << error;
  const std::vector<std::string> all = lines.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("Plug-in FixLoadCrash (client Tab) crashed (")) << all[0];
  EXPECT_TRUE(all[0].ends_with(") while loading; the built-in stand-in takes its slot")) << all[0];
  EXPECT_TRUE(chain.slots()[0].isVst);
  EXPECT_FALSE(chain.slots()[1].isVst);
  EXPECT_EQ(chain.slots()[1].loadError, "it crashed while loading");
  EXPECT_TRUE(chain.slots()[2].isVst);
  Block block(0.25f);
  chain.process(block.in, block.out, kFrames, 2);
  EXPECT_GT(block.outL[kFrames - 1], 0.5f);  // doubled, through the built-in compressor, doubled
}

TEST_F(HostedChainTest, AChainsStateComesFromItsHostAndLoadsIntoAnother) {
  // The state fixtures (tests/fixtures/vst3/state_fixtures.cpp): a block counter and a gain in
  // the component's state, a zoom in the controller's.
  const std::string states = pathToUtf8(test::installBundle(folder.path(), "State.vst3", "fx_state"));
  PresetContext context;
  context.installed = {{"FixState", states}};
  const json preset = json::parse(R"({"chain": "stateful", "plugins": [
    {"id": "zcp2", "name": "FixState", "trim_db": -6},
    {"id": "zcp2", "name": "FixState", "vst_state": {"component": "AAAA"}}]})");
  Chain chain;
  std::vector<std::string> loadLines;
  std::string error;
  ASSERT_TRUE(HostedChain::load(setup, preset, context, chain, loadLines, error)) << error;
  EXPECT_EQ(chain.slots()[0].trimDb, -6.0f);  // set over there, shown here
  EXPECT_FALSE(chain.slots()[0].stateRefused);
  EXPECT_TRUE(chain.slots()[1].stateRefused);  // three zero bytes are no state of its
  ASSERT_TRUE(chain.setSlotParam(0, "Program", 1.0f));  // gain 1/8, zoom 1
  ASSERT_TRUE(chain.setSlotParam(0, "Gain", 0.75f));
  for (int i = 0; i < 3; ++i) {
    Block block(0.25f);
    chain.process(block.in, block.out, kFrames, 2);
  }

  const json saved = chainPreset(chain);
  const json& entry = saved["plugins"][0];
  EXPECT_EQ(entry["vst_params"], json::parse(R"({"Gain": 0.75})"));  // no program change, no meter
  EXPECT_EQ(entry["trim_db"], -6.0);
  ASSERT_TRUE(entry.contains("vst_state"));

  Chain copy;
  ASSERT_TRUE(HostedChain::load(setup, saved, context, copy, loadLines, error)) << error;
  EXPECT_EQ(copy.getSlotParam(0, "Zoom"), 1.0f);
  Block original(0.25f);
  Block again(0.25f);
  chain.process(original.in, original.out, kFrames, 2);
  copy.process(again.in, again.out, kFrames, 2);
  EXPECT_EQ(again.outL, original.outL);
  EXPECT_EQ(again.outR, original.outR);
  EXPECT_TRUE(lines.all().empty());
}

#ifndef _WIN32
// Descriptors this process has open.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(HostedChainTest, AHostThatDiesOutsideAnyPluginStartsAgainUntilItKeepsDying) {
  std::mutex mutex;
  std::vector<long> hosts;
  setup.onHostStarted = [&](long pid) {
    std::lock_guard<std::mutex> lock(mutex);
    hosts.push_back(pid);
  };
  Chain chain;
  std::string error;
  ASSERT_TRUE(load({"FixDouble"}, chain, error)) << error;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    chain.getSlotParam(0, "Fuse");  // waits for a restart under way
    long pid = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(hosts.size(), static_cast<std::size_t>(round));
      pid = hosts.back();
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    Block block(0.25f);
    chain.process(block.in, block.out, kFrames, 2);
    EXPECT_EQ(block.outValue(), 0.25f);
    if (round < 3) {
      EXPECT_EQ(lines.waitFor("outside any plug-in"),
                "The plug-in host of client Tab crashed (signal 9) outside any plug-in; its chain "
                "starts again without its editors");
      EXPECT_TRUE(processesTo(chain, 0.5f));
      EXPECT_FALSE(chain.slots()[0].failed());
    }
  }
  EXPECT_EQ(lines.waitFor("3 times"),
            "The plug-in host of client Tab crashed (signal 9), 3 times within a minute; its "
            "chain now passes audio through");
  EXPECT_TRUE(chain.slots()[0].failed());
  Block after(0.25f);
  chain.process(after.in, after.out, kFrames, 2);
  EXPECT_EQ(after.outValue(), 0.25f);
}

TEST_F(HostedChainTest, TheHostEndsWithItsChainAndLeavesNothingBehind) {
  std::vector<long> hosts;
  setup.onHostStarted = [&](long pid) { hosts.push_back(pid); };
  const std::size_t before = openDescriptors();
  {
    Chain chain;
    std::string error;
    ASSERT_TRUE(load({"FixDouble", "FixSegfault"}, chain, error)) << error;
    Block block(0.25f);
    chain.process(block.in, block.out, kFrames, 2);  // one host crashes, another takes over
    EXPECT_TRUE(processesTo(chain, 0.5f));
  }
  ASSERT_EQ(hosts.size(), 2u);
  for (const long pid : hosts) {
    // Reaped: not even a zombie is left.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_EQ(openDescriptors(), before);
}
#endif

}  // namespace
}  // namespace brellow
