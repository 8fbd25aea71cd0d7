// The chain core: slot order, per-channel pairs, buffers, parameters and the load figure.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "chain/chain.h"
#include "dsp/builtin.h"
#include "tests/chain/builtin_chain.h"
#include "tests/chain/fake_plugin.h"

namespace brellow {
namespace {

using test::FakePlugin;

// Planar buffers with their pointer array.
struct Buffers {
  // The pointers refer to this object's own vectors, so a plain copy of a Buffers still points at
  // the samples of the one it was copied from. A test that copies one must set ptrs again before
  // it processes the copy.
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
  // The chain and the caller share ownership of each fake, which lets a test read its call log or
  // change its settings after the slot has been added.
  for (const auto& p : plugins) slot.plugins.push_back(p);
  // The first instance decides the slot's channel count: 1 marks a per-channel pair, 2 a plugin
  // that takes both channels. The check for an empty list keeps plugins[0] from being read when
  // there is none.
  slot.channels = plugins.empty() ? 2 : plugins[0]->numChannels();
  chain.addSlot(std::move(slot));
  return plugins;
}

// A fake puts out ten times its input plus `digit`, so on silent input the decimal digits of the
// output spell the order in which the slots ran.
std::shared_ptr<FakePlugin> fake(float digit, int channels = 2) {
  return std::make_shared<FakePlugin>(digit, channels);
}

// The podcast-order built-ins with two settings away from their defaults.
Chain podcastBuiltins() {
  // Slot indexes follow the built-in order from 0: slot 1 is the equaliser pair and slot 3 the
  // compressor.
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
      // Silence goes 0, 1, 12, 123 through the three slots; another order would give other digits,
      // such as 213.
      EXPECT_EQ(out.data[c][0], 123.0f) << channels;
      EXPECT_EQ(out.data[c][15], 123.0f) << channels;
    }
    EXPECT_EQ(chain.slots()[1].plugins[0]->numChannels(), 2);
  }
}

TEST(Chain, PairsTakeOneChannelEachOnStereoAndOnlyTheLeftRunsOnMono) {
  Chain chain;
  addSlot(chain, {fake(1)});
  const auto pair = addSlot(chain, {fake(4, 1), fake(5, 1)});
  addSlot(chain, {fake(3)});

  Buffers in(2, 8), out(2, 8);
  chain.process(in.p(), out.p(), 8, 2);
  // The pair's digits tell the channels apart: the left goes 1, 14, 143 and the right 1, 15, 153.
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
  // Still the one call from the stereo block: the right instance was not run for the mono one.
  EXPECT_EQ(pair[1]->calls.size(), 1u);
}

TEST(Chain, ASingleMonoInstanceOnStereoPassesTheSecondChannel) {
  Chain chain;
  ChainSlot slot;
  slot.id = "zeq2";
  slot.plugins.push_back(createBuiltin("zeq2"));
  // A one-channel slot with a single instance has nothing to run on the right channel.
  slot.channels = 1;
  chain.addSlot(slot);
  chain.setSlotParam(0, "Input gain", 6.0f);
  Buffers in(2, 64, 0.25f), out(2, 64);
  chain.process(in.p(), out.p(), 64, 2);
  // 6 dB is a factor of 10^(6/20), about 1.99526, so 0.25 becomes about 0.4988. The right channel
  // below is compared exactly, because it must be a plain copy.
  EXPECT_NEAR(out.data[0][63], 0.25f * 1.9952623f, 1e-5f);
  EXPECT_EQ(out.data[1], in.data[1]);
}

TEST(Chain, InPlaceBuffersGiveTheSameOutputAsSeparateOnes) {
  // Two chains with equal settings are needed because the processors carry state from block to
  // block; one chain run twice would start its second run from a different state.
  Chain separate = podcastBuiltins();
  Chain inPlace = podcastBuiltins();
  for (int block = 0; block < 20; ++block) {
    Buffers in(2, 480), out(2, 480);
    for (int i = 0; i < 480; ++i) {
      // The time runs on across blocks, so the signal has no jump at a block's edge.
      const float t = static_cast<float>(block * 480 + i);
      in.data[0][i] = 0.5f * std::sin(0.02f * t) + 0.2f * std::sin(0.8f * t);
      in.data[1][i] = 0.4f * std::sin(0.03f * t);
    }
    Buffers shared = in;
    // Without this the copied pointers would still lead to the samples of `in`, and the in-place
    // run would overwrite those instead of `shared`.
    shared.ptrs = {shared.data[0].data(), shared.data[1].data()};
    separate.process(in.p(), out.p(), 480, 2);
    inPlace.process(shared.p(), shared.p(), 480, 2);
    ASSERT_EQ(shared.data, out.data) << block;
    // Guards against an empty success: two chains that changed nothing would also agree with each
    // other.
    EXPECT_NE(out.data, in.data);
  }
}

TEST(Chain, AHugeBlockGoesThroughInPiecesWithTheSameResult) {
  // Three pieces: 65536 + 65536 + 8, in place as the bridge runs it, against 1000-frame blocks.
  constexpr int kFrames = 2 * Chain::kLargeBlockFrames + 8;
  Chain whole = podcastBuiltins();
  Chain blocks = podcastBuiltins();
  auto recorder = fake(0);
  addSlot(whole, {recorder});
  // The other chain gets the same fake at its end, since `recorder` multiplies the output by ten
  // and the two results would otherwise differ by that factor.
  addSlot(blocks, {fake(0)});
  Buffers signal(2, kFrames);
  for (int i = 0; i < kFrames; ++i) {
    signal.data[0][i] = 0.5f * std::sin(0.02f * static_cast<float>(i));
    signal.data[1][i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  }
  Buffers expected = signal;
  // The copy's pointers are set to its own samples, so that running `blocks` leaves `signal`
  // untouched for the run of `whole`.
  expected.ptrs = {expected.data[0].data(), expected.data[1].data()};
  for (int done = 0; done < kFrames; done += 1000) {
    // Each piece is processed in place at its offset. The last one is shorter: 131080 - 131000
    // leaves 80 frames, which the min below keeps within the buffer.
    float* piece[2] = {expected.ptrs[0] + done, expected.ptrs[1] + done};
    blocks.process(piece, piece, std::min(1000, kFrames - done), 2);
  }
  whole.process(signal.p(), signal.p(), kFrames, 2);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kFrames; i += 97)
      ASSERT_NEAR(signal.data[c][i], expected.data[c][i], 1e-4f) << c << " " << i;
  }
  // The recorder sits in the last slot, so its calls show how the chain cut up the single call of
  // process.
  ASSERT_EQ(recorder->calls.size(), 3u);
  EXPECT_EQ(recorder->calls[0].nframes, Chain::kLargeBlockFrames);
  EXPECT_EQ(recorder->calls[2].nframes, 8);
}

TEST(Chain, SamplesEnterTheSlotsFiniteAndWithinTheBound) {
  // Through a fake that multiplies by ten: what reached it shows, times ten.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and the infinities must arrive as 0, while finite values are held at +-1e6. Unbounded,
  // 3e38 times ten would overflow a float to infinity.
  const std::vector<float> in = {nan, inf, -inf, 3e38f, -3e38f, 1e6f, -2e6f, 0.5f, -0.0f};
  const std::vector<float> reached = {0.0f, 0.0f, 0.0f, 1e6f, -1e6f, 1e6f, -1e6f, 0.5f, -0.0f};
  Chain chain;
  addSlot(chain, {fake(0)});
  std::vector<float> out(in.size());
  const float* inPtr[1] = {in.data()};
  float* outPtr[1] = {out.data()};
  // The cast only fits the pointer to the parameter's type. `in` is const, so process may write
  // through outPtr alone.
  chain.process(const_cast<float* const*>(inPtr), outPtr, static_cast<int>(in.size()), 1);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], reached[i] * 10.0f) << i;

  // Without slots the samples pass as they are, bit for bit.
  Chain empty;
  empty.process(const_cast<float* const*>(inPtr), outPtr, static_cast<int>(in.size()), 1);
  // NaN compares unequal even to itself, so this needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[3], 3e38f);
}

TEST(Chain, AnEmptyChainCopiesAndHasNoLoadFigure) {
  Chain chain;
  // The output starts at a value the input does not hold, so a copy that never happened would
  // show.
  Buffers in(2, 32, 0.5f), out(2, 32, -1.0f);
  chain.process(in.p(), out.p(), 32, 2);
  EXPECT_EQ(out.data, in.data);
  chain.process(in.p(), in.p(), 32, 2);
  EXPECT_EQ(in.data[1][31], 0.5f);
  EXPECT_EQ(chain.cpuPercent(), 0.0);
}

TEST(Chain, ZeroFramesReachEverySlotAndDecayTheLoadFigure) {
  Chain chain;
  const auto a = addSlot(chain, {fake(1)});
  const auto pair = addSlot(chain, {fake(2, 1), fake(3, 1)});
  // The fake spends this time in its process call, which makes sure the load figure is above zero
  // before its decay is checked.
  a[0]->busyFor = std::chrono::milliseconds(2);
  // The data pointer of an empty vector may be null, so a block of no frames must pass through
  // without its samples being touched.
  Buffers block(2, 480), in(2, 0), out(2, 0);
  chain.process(block.p(), block.p(), 480, 2);
  const double loaded = chain.cpuPercent();
  ASSERT_GT(loaded, 0.0);
  a[0]->busyFor = {};
  chain.process(in.p(), out.p(), 0, 2);
  ASSERT_EQ(a[0]->calls.size(), 2u);
  EXPECT_EQ(a[0]->calls[1].nframes, 0);
  EXPECT_EQ(pair[0]->calls.size(), 2u);
  EXPECT_EQ(pair[1]->calls.size(), 2u);
  // The figure is a running average, 0.9 of the old value plus 0.1 of the block's share. A block
  // without frames adds a share of 0, so only the first term is left.
  EXPECT_EQ(chain.cpuPercent(), 0.9 * loaded);
  chain.process(in.p(), out.p(), 0, 2);
  // The brackets repeat the order of the chain's two steps; (0.9 * 0.9) * loaded could round
  // differently and fail the exact comparison.
  EXPECT_EQ(chain.cpuPercent(), 0.9 * (0.9 * loaded));
}

TEST(Chain, TheLoadFigureAveragesTheShareOfRealTimeSpent) {
  Chain chain;
  const auto busy = addSlot(chain, {fake(1)});
  busy[0]->busyFor = std::chrono::milliseconds(2);
  // 480 frames at 48 kHz last 10 ms, so each block spends at least 20 % of its duration and
  // adds at least 0.1 * 20 to the average (less a rounding margin).
  Buffers in(2, 480), out(2, 480);
  chain.process(in.p(), out.p(), 480, 2);
  const double first = chain.cpuPercent();
  EXPECT_GE(first, 1.99);
  chain.process(in.p(), out.p(), 480, 2);
  EXPECT_GE(chain.cpuPercent(), 0.9 * first + 1.99);

  // At twice the rate a block lasts half as long, so the same work is twice the share.
  Chain fast;
  addSlot(fast, {fake(1)})[0]->busyFor = std::chrono::milliseconds(2);
  // The new rate must be set before the block is processed: 480 frames then last 5 ms, of which 2
  // ms are 40 %, and a tenth of that is 4, less the margin.
  fast.reset(96000.0, 480);
  fast.process(in.p(), out.p(), 480, 2);
  EXPECT_GE(fast.cpuPercent(), 3.99);
}

TEST(Chain, SlotParametersReachEveryInstanceAndReportRefusals) {
  Chain chain;
  addSlot(chain, {fake(1)});
  const auto pair = addSlot(chain, {fake(2, 1), fake(3, 1)});
  pair[1]->refused.insert("Gain");

  EXPECT_TRUE(chain.setSlotParam(1, "Freq", 440.0f));
  EXPECT_EQ(pair[1]->getParam("Freq"), 440.0f);
  // One refusing instance is enough to make the result false, although the left one took the
  // value. Reading the slot's parameter then gives the left one's 3.
  EXPECT_FALSE(chain.setSlotParam(1, "Gain", 3.0f));
  EXPECT_EQ(pair[0]->getParam("Gain"), 3.0f);
  EXPECT_EQ(chain.getSlotParam(1, "Gain"), 3.0f);
  // A refusal on the left does not keep the right from taking the value.
  pair[0]->refused.insert("Mix");
  EXPECT_FALSE(chain.setSlotParam(1, "Mix", 0.5f));
  EXPECT_EQ(pair[1]->getParam("Mix"), 0.5f);

  // The chain has slots 0 and 1, so index 2 is one past the end. Such an index is answered with
  // false or 0 rather than an access out of range.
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
  // Set on the slot as "Threshold" and read from the right instance as "thr": both keys reach the
  // same parameter.
  EXPECT_EQ(builtins.slots()[2].plugins[1]->getParam("thr"), -24.0f);
}

TEST(Chain, LatencyAndEditorsComeFromEachSlotsFirstInstance) {
  Chain chain;
  addSlot(chain, {fake(1)})[0]->latency = 64;
  const auto pair = addSlot(chain, {fake(2, 1), fake(3, 1)});
  pair[0]->latency = 10;
  pair[1]->latency = 1000;
  pair[0]->editorOpens = true;
  // 64 + 10: the right instance's 1000 is left out, since the halves of a pair run side by side
  // and not one after the other.
  EXPECT_EQ(chain.latencySamples(), 74);
  EXPECT_TRUE(chain.openEditor(1));
  EXPECT_EQ(pair[0]->editorParent, nullptr);
  EXPECT_FALSE(chain.openEditor(0));
}

TEST(Chain, ResetReachesEveryInstanceInOrderAndKeepsTheLoadFigure) {
  Chain chain;
  std::vector<float> order;
  std::vector<std::shared_ptr<FakePlugin>> all;
  for (auto slot : {std::vector<std::shared_ptr<FakePlugin>>{fake(1)},
                    std::vector<std::shared_ptr<FakePlugin>>{fake(2, 1), fake(3, 1)},
                    std::vector<std::shared_ptr<FakePlugin>>{fake(4)}}) {
    for (const auto& p : addSlot(chain, slot)) {
      // Each fake appends its digit to this shared list when it is reset, which gives the order
      // across slots and within the pair.
      p->resetLog = &order;
      all.push_back(p);
    }
  }
  // Some measurable work first, so that the figure compared after the reset is not simply zero.
  all[0]->busyFor = std::chrono::milliseconds(1);
  Buffers in(2, 100), out(2, 100);
  chain.process(in.p(), out.p(), 100, 2);
  const double load = chain.cpuPercent();

  chain.reset(44100.0, 256);
  EXPECT_EQ(order, (std::vector<float>{1, 2, 3, 4}));
  for (const auto& p : all) {
    ASSERT_EQ(p->resets.size(), 1u);
    EXPECT_EQ(p->resets[0].sampleRate, 44100.0);
    EXPECT_EQ(p->resets[0].blockSize, 256);
  }
  EXPECT_EQ(chain.sampleRate(), 44100.0);
  EXPECT_EQ(chain.blockSize(), 256);
  EXPECT_EQ(chain.cpuPercent(), load);
}

TEST(Chain, TheInstancesLiveAsLongAsTheirChainAndMoveWithIt) {
  Chain moved = podcastBuiltins();
  // Weak pointers watch the instances without keeping them alive.
  const std::weak_ptr<IPlugin> gate = moved.slots()[0].plugins[0];
  const std::weak_ptr<IPlugin> right = moved.slots()[1].plugins[1];
  {
    Chain target = std::move(moved);
    EXPECT_EQ(target.slots().size(), 5u);
    EXPECT_FALSE(right.expired());
  }
  // `moved` is still in scope here, so the gate can only be gone if the move handed its instances
  // over instead of sharing them.
  EXPECT_TRUE(gate.expired());
  EXPECT_TRUE(right.expired());
}

TEST(Chain, SlotsWithoutAnInstanceAreNotAdded) {
  Chain chain;
  // A default slot holds no plugins. Dropping it keeps the rule that a slot has a first instance,
  // on which reads of plugins[0] in these tests rely.
  chain.addSlot(ChainSlot{});
  EXPECT_TRUE(chain.empty());
}

TEST(Chain, ChannelsBeyondTheSecondPassThroughUnprocessed) {
  Chain chain;
  const auto a = addSlot(chain, {fake(1)});
  Buffers in(3, 4, 2.0f), out(3, 4);
  chain.process(in.p(), out.p(), 4, 3);
  // 2 * 10 + 1 on the two processed channels; the third keeps its 2, and the plugin is told of two
  // channels only.
  EXPECT_EQ(out.data[0][0], 21.0f);
  EXPECT_EQ(out.data[1][3], 21.0f);
  EXPECT_EQ(out.data[2][3], 2.0f);
  EXPECT_EQ(a[0]->calls[0].nchannels, 2);
}

}  // namespace
}  // namespace brellow

namespace brellow {
namespace {

// A gate, and optionally a compressor and a limiter with the roles and level keys a preset
// gives them.
Chain levelChain(bool withComp, bool withLimiter) {
  // Slots left out shift the later ones: the limiter is slot 2 behind a compressor but slot 1
  // without one. One instance per slot is enough, as these chains only have their parameters and
  // trims read and never process audio.
  Chain chain;
  auto add = [&](const char* id, SlotRole role, const char* levelKey) {
    ChainSlot slot;
    slot.id = id;
    slot.role = role;
    slot.levelKey = levelKey;
    slot.plugins.push_back(createBuiltin(id));
    chain.addSlot(std::move(slot));
  };
  add("zgt2", SlotRole::gate, "");
  if (withComp) add("zcp2", SlotRole::compressor, "Makeup");
  if (withLimiter) add("zmx2", SlotRole::limiter, "Input Gain");
  return chain;
}

float param(const Chain& chain, const char* id, const char* key) {
  for (std::size_t i = 0; i < chain.slots().size(); ++i)
    if (chain.slots()[i].id == id) return chain.getSlotParam(i, key);
  // NaN equals nothing, so a comparison with the parameter of a missing slot fails instead of
  // passing by chance.
  return NAN;
}

TEST(AutoLevel, SplitsTheWantedGainBetweenMakeupAndLimiterInput) {
  struct Case {
    double measured;
    float makeupAdded;
    float inputGain;
  };
  // The wanted gain is -16 minus the measured level. The makeup takes what exceeds 3 dB, up to 6
  // dB, and the limiter input takes the rest, again up to 6 dB. Measured -25 wants 9 dB: 6 on the
  // makeup and 3 on the input. Measured -40 wants 24 dB but gets only 6 and 6.
  const Case cases[] = {
      {-22.0, 3.0f, 3.0f}, {-10.0, 0.0f, -6.0f}, {-40.0, 6.0f, 6.0f}, {-15.0, 0.0f, -1.0f},
      {-19.0, 0.0f, 3.0f}, {-25.0, 6.0f, 3.0f},  {-31.0, 6.0f, 6.0f}, {-16.0, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    // A new chain for each case, because the makeup adds up from one call to the next.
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
  // The built-in's 4 dB plus the 6 dB added. The call still returns the limiter's share, even with
  // no limiter to take it.
  EXPECT_FLOAT_EQ(param(onlyComp, "zcp2", "Makeup"), 10.0f);
  Chain onlyLimiter = levelChain(false, true);
  EXPECT_EQ(onlyLimiter.autoLevel(-40.0), 6.0);
  EXPECT_FLOAT_EQ(param(onlyLimiter, "zmx2", "Input Gain"), 6.0f);
  Chain neither = levelChain(false, false);
  EXPECT_EQ(neither.autoLevel(-10.0), -6.0);
  EXPECT_FLOAT_EQ(param(neither, "zgt2", "Threshold"), -50.0f);
  Chain empty;
  // A chain without slots reports 0, whereas one with only a gate returned the computed -6 above.
  EXPECT_EQ(empty.autoLevel(-40.0), 0.0);
}

TEST(AutoLevel, ALimiterWithoutAnInputGainIsLevelledThroughItsSlotsTrim) {
  // A limiter slot whose processor has no "Input Gain" (a fake knows no parameters): the
  // same rules, through the trim; one that has it keeps its trim at 0.
  Chain chain;
  ChainSlot slot;
  slot.id = "zmx2";
  slot.role = SlotRole::limiter;
  slot.levelKey = "Input Gain";
  auto limiter = fake(0);
  // The refusal makes setting the parameter fail, which is what sends the gain to the trim.
  limiter->refused.insert("Input Gain");
  slot.plugins.push_back(limiter);
  chain.addSlot(std::move(slot));
  EXPECT_EQ(chain.autoLevel(-10.0), -6.0);
  EXPECT_FLOAT_EQ(chain.slots()[0].trimDb, -6.0f);
  // -16 + 17.5 is 1.5, and it replaces the earlier -6; added up, the trim would be -4.5.
  EXPECT_EQ(chain.autoLevel(-17.5), 1.5);
  EXPECT_FLOAT_EQ(chain.slots()[0].trimDb, 1.5f);

  Chain withInputGain = levelChain(false, true);
  withInputGain.autoLevel(-10.0);
  EXPECT_EQ(withInputGain.slots()[1].trimDb, 0.0f);
  EXPECT_FLOAT_EQ(param(withInputGain, "zmx2", "Input Gain"), -6.0f);
}

TEST(LevelBy, AddsUpOnTheLimitersInputGainThenItsTrimOrElseTheLastSlotsTrim) {
  Chain chain = levelChain(true, true);
  const float makeup = param(chain, "zcp2", "Makeup");
  EXPECT_DOUBLE_EQ(chain.levelBy(4.0), 4.0);
  EXPECT_DOUBLE_EQ(chain.levelBy(-1.5), -1.5);  // from where the first left it
  EXPECT_FLOAT_EQ(param(chain, "zmx2", "Input Gain"), 2.5f);
  EXPECT_FLOAT_EQ(param(chain, "zcp2", "Makeup"), makeup);  // nothing else moves
  // Beyond the parameter's +20 dB the rest goes to the slot's trim, held at +-60 dB.
  EXPECT_DOUBLE_EQ(chain.levelBy(30.0), 30.0);
  EXPECT_FLOAT_EQ(param(chain, "zmx2", "Input Gain"), 20.0f);
  EXPECT_FLOAT_EQ(chain.slots()[2].trimDb, 12.5f);
  // The result is the gain really applied: the parameter is already full, and the trim can only go
  // from 12.5 to 60, which is 47.5 of the 100 asked for.
  EXPECT_DOUBLE_EQ(chain.levelBy(100.0), 47.5);
  EXPECT_FLOAT_EQ(chain.slots()[2].trimDb, 60.0f);
  // A gain that is not a number is dropped and reported as 0, so it cannot spread into the trim or
  // the parameter.
  EXPECT_DOUBLE_EQ(chain.levelBy(NAN), 0.0);

  Chain noLimiter = levelChain(true, false);
  EXPECT_DOUBLE_EQ(noLimiter.levelBy(-3.0), -3.0);
  // The compressor is the last slot here, so its trim takes the gain and the gate's stays at 0.
  EXPECT_FLOAT_EQ(noLimiter.slots()[1].trimDb, -3.0f);
  EXPECT_FLOAT_EQ(noLimiter.slots()[0].trimDb, 0.0f);
  Chain empty;
  EXPECT_EQ(empty.levelBy(3.0), 0.0);
}

TEST(SlotTrim, ScalesTheSlotsInputAndZeroChangesNothing) {
  Chain chain;
  addSlot(chain, {fake(1)});
  addSlot(chain, {fake(2)});
  Buffers in(2, 4, 0.5f), out(2, 4);
  chain.process(in.p(), out.p(), 4, 2);
  const float plain = out.data[0][0];  // (0.5*10 + 1)*10 + 2
  EXPECT_FLOAT_EQ(plain, 62.0f);
  EXPECT_TRUE(chain.setSlotTrim(1, -6.0f));
  // Index 2 is past the two slots, so nothing is set and the call says so.
  EXPECT_FALSE(chain.setSlotTrim(2, 1.0f));
  chain.process(in.p(), out.p(), 4, 2);
  // The second slot receives 6 from the first. Scaled before the slot it gives about 6 * 0.501 *
  // 10 + 2 = 32.07; a trim on the slot's output would give 62 * 0.501, about 31.07.
  EXPECT_FLOAT_EQ(out.data[1][3], 6.0f * std::pow(10.0f, -6.0f / 20.0f) * 10.0f + 2.0f);
  chain.setSlotTrim(1, 0.0f);
  chain.process(in.p(), out.p(), 4, 2);
  EXPECT_EQ(out.data[0][0], plain);  // exactly: no multiply at 0 dB
}

}  // namespace
}  // namespace brellow
