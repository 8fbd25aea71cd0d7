// The chain core: slot order, per-channel pairs, buffers, parameters and the load figure.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "builtin.h"
#include "builtin_chain.h"
#include "chain.h"
#include "fake_plugin.h"

namespace brellow {
namespace {

using test::FakePlugin;

// Planar buffers with their pointer array.
struct Buffers {
  Buffers(int channels, int frames, float value = 0.0f)
      : data(channels, std::vector<float>(frames, value)) {
    for (auto& ch : data) ptrs.push_back(ch.data());
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
  float* const* p() { return ptrs.data(); }
};

// Appends a slot holding `plugins`, returning them.
std::vector<std::shared_ptr<FakePlugin>> addSlot(Chain& chain,
                                                 std::vector<std::shared_ptr<FakePlugin>> plugins) {
  ChainSlot slot;
  slot.id = "fake";
  for (const auto& p : plugins) slot.plugins.push_back(p);
  slot.channels = plugins.empty() ? 2 : plugins[0]->numChannels();
  chain.slots.push_back(std::move(slot));
  return plugins;
}

std::shared_ptr<FakePlugin> fake(float digit, int channels = 2) {
  return std::make_shared<FakePlugin>(digit, channels);
}

// The podcast-order built-ins with two settings away from their defaults.
Chain podcastBuiltins() {
  Chain chain = test::podcastBuiltins();
  chain.setSlotParam(1, "Boost/Cut 2", 6.0f);
  chain.setSlotParam(3, "Threshold", -25.0f);
  return chain;
}

TEST(Chain, RunsTheSlotsInOrderOnMonoAndStereoStreams) {
  for (int channels : {1, 2}) {
    Chain chain;
    addSlot(chain, {fake(1)});
    addSlot(chain, {fake(2)});
    addSlot(chain, {fake(3)});
    Buffers in(channels, 16), out(channels, 16);
    chain.process(in.p(), out.p(), 16, channels);
    for (int c = 0; c < channels; ++c) {
      EXPECT_EQ(out.data[c][0], 123.0f) << channels;
      EXPECT_EQ(out.data[c][15], 123.0f) << channels;
    }
    EXPECT_EQ(chain.slots[1].plugins[0]->numChannels(), 2);
  }
}

TEST(Chain, PairsTakeOneChannelEachOnStereoAndOnlyTheLeftRunsOnMono) {
  Chain chain;
  addSlot(chain, {fake(1)});
  const auto pair = addSlot(chain, {fake(4, 1), fake(5, 1)});
  addSlot(chain, {fake(3)});

  Buffers in(2, 8), out(2, 8);
  chain.process(in.p(), out.p(), 8, 2);
  EXPECT_EQ(out.data[0][7], 143.0f);
  EXPECT_EQ(out.data[1][7], 153.0f);
  ASSERT_EQ(pair[0]->calls.size(), 1u);
  ASSERT_EQ(pair[1]->calls.size(), 1u);
  EXPECT_EQ(pair[0]->calls[0].nchannels, 1);
  EXPECT_EQ(pair[1]->calls[0].nchannels, 1);
  EXPECT_EQ(pair[1]->calls[0].nframes, 8);

  Buffers mono(1, 8), monoOut(1, 8);
  chain.process(mono.p(), monoOut.p(), 8, 1);
  EXPECT_EQ(monoOut.data[0][0], 143.0f);
  ASSERT_EQ(pair[0]->calls.size(), 2u);
  EXPECT_EQ(pair[0]->calls[1].nchannels, 1);
  EXPECT_EQ(pair[1]->calls.size(), 1u);
}

TEST(Chain, ASingleMonoInstanceOnStereoPassesTheSecondChannel) {
  Chain chain;
  ChainSlot slot;
  slot.id = "zeq2";
  slot.plugins.push_back(createBuiltin("zeq2"));
  slot.channels = 1;
  chain.slots.push_back(slot);
  chain.setSlotParam(0, "Input gain", 6.0f);
  Buffers in(2, 64, 0.25f), out(2, 64);
  chain.process(in.p(), out.p(), 64, 2);
  EXPECT_NEAR(out.data[0][63], 0.25f * 1.9952623f, 1e-5f);
  EXPECT_EQ(out.data[1], in.data[1]);
}

TEST(Chain, InPlaceBuffersGiveTheSameOutputAsSeparateOnes) {
  Chain separate = podcastBuiltins();
  Chain inPlace = podcastBuiltins();
  for (int block = 0; block < 20; ++block) {
    Buffers in(2, 480), out(2, 480);
    for (int i = 0; i < 480; ++i) {
      const float t = static_cast<float>(block * 480 + i);
      in.data[0][i] = 0.5f * std::sin(0.02f * t) + 0.2f * std::sin(0.8f * t);
      in.data[1][i] = 0.4f * std::sin(0.03f * t);
    }
    Buffers shared = in;
    shared.ptrs = {shared.data[0].data(), shared.data[1].data()};
    separate.process(in.p(), out.p(), 480, 2);
    inPlace.process(shared.p(), shared.p(), 480, 2);
    ASSERT_EQ(shared.data, out.data) << block;
    EXPECT_NE(out.data, in.data);
  }
}

TEST(Chain, AnEmptyChainCopiesAndLeavesTheLoadFigureAlone) {
  Chain chain;
  chain.cpuPercent = 5.0;
  Buffers in(2, 32, 0.5f), out(2, 32, -1.0f);
  chain.process(in.p(), out.p(), 32, 2);
  EXPECT_EQ(out.data, in.data);
  chain.process(in.p(), in.p(), 32, 2);
  EXPECT_EQ(in.data[1][31], 0.5f);
  EXPECT_EQ(chain.cpuPercent, 5.0);
  EXPECT_TRUE(chain.scratchA.empty());
}

TEST(Chain, ZeroFramesReachEverySlotAndDecayTheLoadFigure) {
  Chain chain;
  const auto a = addSlot(chain, {fake(1)});
  const auto pair = addSlot(chain, {fake(2, 1), fake(3, 1)});
  chain.cpuPercent = 10.0;
  Buffers in(2, 0), out(2, 0);
  chain.process(in.p(), out.p(), 0, 2);
  ASSERT_EQ(a[0]->calls.size(), 1u);
  EXPECT_EQ(a[0]->calls[0].nframes, 0);
  EXPECT_EQ(pair[0]->calls.size(), 1u);
  EXPECT_EQ(pair[1]->calls.size(), 1u);
  EXPECT_EQ(chain.cpuPercent, 0.9 * 10.0);
  chain.process(in.p(), out.p(), 0, 2);
  EXPECT_EQ(chain.cpuPercent, 0.9 * (0.9 * 10.0));
}

TEST(Chain, TheLoadFigureAveragesTheShareOfRealTimeSpent) {
  Chain chain;
  const auto busy = addSlot(chain, {fake(1)});
  busy[0]->busyFor = std::chrono::milliseconds(2);
  // 480 frames at 48 kHz last 10 ms, so each block spends at least 20 % of its duration and
  // adds at least 0.1 * 20 to the average (less a rounding margin).
  Buffers in(2, 480), out(2, 480);
  chain.process(in.p(), out.p(), 480, 2);
  const double first = chain.cpuPercent;
  EXPECT_GE(first, 1.99);
  chain.process(in.p(), out.p(), 480, 2);
  EXPECT_GE(chain.cpuPercent, 0.9 * first + 1.99);

  // At twice the rate a block lasts half as long, so the same work is twice the share.
  Chain fast;
  addSlot(fast, {fake(1)})[0]->busyFor = std::chrono::milliseconds(2);
  fast.reset(96000.0, 480);
  fast.process(in.p(), out.p(), 480, 2);
  EXPECT_GE(fast.cpuPercent, 3.99);
}

TEST(Chain, SlotParametersReachEveryInstanceAndReportRefusals) {
  Chain chain;
  addSlot(chain, {fake(1)});
  const auto pair = addSlot(chain, {fake(2, 1), fake(3, 1)});
  pair[1]->refused.insert("Gain");

  EXPECT_TRUE(chain.setSlotParam(1, "Freq", 440.0f));
  EXPECT_EQ(pair[1]->getParam("Freq"), 440.0f);
  EXPECT_FALSE(chain.setSlotParam(1, "Gain", 3.0f));
  EXPECT_EQ(pair[0]->getParam("Gain"), 3.0f);
  EXPECT_EQ(chain.getSlotParam(1, "Gain"), 3.0f);
  // A refusal on the left does not keep the right from taking the value.
  pair[0]->refused.insert("Mix");
  EXPECT_FALSE(chain.setSlotParam(1, "Mix", 0.5f));
  EXPECT_EQ(pair[1]->getParam("Mix"), 0.5f);

  EXPECT_FALSE(chain.setSlotParam(2, "Freq", 1.0f));
  EXPECT_EQ(chain.getSlotParam(2, "Freq"), 0.0f);
  EXPECT_FALSE(chain.openEditor(2));

  Chain builtins = podcastBuiltins();
  EXPECT_FALSE(builtins.setSlotParam(5, "Threshold", -30.0f));
  EXPECT_EQ(builtins.getSlotParam(5, "Threshold"), 0.0f);
  EXPECT_FALSE(builtins.openEditor(5));
  EXPECT_FALSE(builtins.openEditor(0));
  EXPECT_EQ(builtins.latencySamples(), 0);
  EXPECT_TRUE(builtins.setSlotParam(2, "Threshold", -24.0f));
  EXPECT_EQ(builtins.slots[2].plugins[1]->getParam("thr"), -24.0f);
}

TEST(Chain, LatencyAndEditorsComeFromEachSlotsFirstInstance) {
  Chain chain;
  addSlot(chain, {fake(1)})[0]->latency = 64;
  const auto pair = addSlot(chain, {fake(2, 1), fake(3, 1)});
  pair[0]->latency = 10;
  pair[1]->latency = 1000;
  pair[0]->editorOpens = true;
  EXPECT_EQ(chain.latencySamples(), 74);
  EXPECT_TRUE(chain.openEditor(1));
  EXPECT_EQ(pair[0]->editorParent, nullptr);
  EXPECT_FALSE(chain.openEditor(0));
}

TEST(Chain, ResetReachesEveryInstanceInOrderAndKeepsLoadAndScratch) {
  Chain chain;
  std::vector<float> order;
  std::vector<std::shared_ptr<FakePlugin>> all;
  for (auto slot : {std::vector<std::shared_ptr<FakePlugin>>{fake(1)},
                    std::vector<std::shared_ptr<FakePlugin>>{fake(2, 1), fake(3, 1)},
                    std::vector<std::shared_ptr<FakePlugin>>{fake(4)}}) {
    for (const auto& p : addSlot(chain, slot)) {
      p->resetLog = &order;
      all.push_back(p);
    }
  }
  Buffers in(2, 100), out(2, 100);
  chain.process(in.p(), out.p(), 100, 2);
  const std::vector<float> scratch = chain.scratchA;
  chain.cpuPercent = 7.0;

  chain.reset(44100.0, 256);
  EXPECT_EQ(order, (std::vector<float>{1, 2, 3, 4}));
  for (const auto& p : all) {
    ASSERT_EQ(p->resets.size(), 1u);
    EXPECT_EQ(p->resets[0].sampleRate, 44100.0);
    EXPECT_EQ(p->resets[0].blockSize, 256);
  }
  EXPECT_EQ(chain.sampleRate, 44100.0);
  EXPECT_EQ(chain.blockSize, 256);
  EXPECT_EQ(chain.cpuPercent, 7.0);
  EXPECT_EQ(chain.scratchA, scratch);
}

TEST(Chain, ClearReleasesTheInstancesAndZeroesTheLoadFigure) {
  Chain chain = podcastBuiltins();
  chain.name = "podcast";
  const std::weak_ptr<IPlugin> right = chain.slots[1].plugins[1];
  chain.cpuPercent = 3.0;
  chain.clear();
  EXPECT_TRUE(chain.slots.empty());
  EXPECT_TRUE(right.expired());
  EXPECT_EQ(chain.cpuPercent, 0.0);
  EXPECT_EQ(chain.name, "podcast");

  Chain moved = podcastBuiltins();
  const std::weak_ptr<IPlugin> gate = moved.slots[0].plugins[0];
  {
    Chain target = std::move(moved);
    EXPECT_EQ(target.slots.size(), 5u);
  }
  EXPECT_TRUE(gate.expired());
}

TEST(Chain, ScratchGrowsToTheLargestBlockAndNeverShrinks) {
  Chain chain;
  chain.ensureScratch(256, 2);
  EXPECT_EQ(chain.scratchA, std::vector<float>(512, 0.0f));
  EXPECT_EQ(chain.scratchB.size(), 512u);
  chain.scratchA[0] = 9.0f;
  chain.ensureScratch(100, 1);
  EXPECT_EQ(chain.scratchA.size(), 512u);
  EXPECT_EQ(chain.scratchA[0], 9.0f);
  chain.ensureScratch(300, 2);
  EXPECT_EQ(chain.scratchA, std::vector<float>(600, 0.0f));

  addSlot(chain, {fake(1)});
  Buffers in(1, 1000), out(1, 1000);
  chain.process(in.p(), out.p(), 1000, 1);
  EXPECT_EQ(chain.scratchA.size(), 1000u);
  EXPECT_EQ(chain.scratchB.size(), 1000u);
}

TEST(Chain, ChannelsBeyondTheSecondPassThroughUnprocessed) {
  Chain chain;
  const auto a = addSlot(chain, {fake(1)});
  Buffers in(3, 4, 2.0f), out(3, 4);
  chain.process(in.p(), out.p(), 4, 3);
  EXPECT_EQ(out.data[0][0], 21.0f);
  EXPECT_EQ(out.data[1][3], 21.0f);
  EXPECT_EQ(out.data[2][3], 2.0f);
  EXPECT_EQ(a[0]->calls[0].nchannels, 2);
}

}  // namespace
}  // namespace brellow
