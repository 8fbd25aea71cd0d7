/*
 * Builds the podcast chain and measures how fast chains or single processors get through a
 * generated speech-like signal. The signal is made once, cut into a ring of blocks before timing
 * starts, and fed to the processor one block per iteration. Chains and directly called processors
 * share the same timed loop, so their x_realtime figures are comparable.
 */
#include "bench/chain/bench_support.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "chain/chain.h"
#include "chain/plugin.h"
#include "preset/builtin_presets.h"
#include "preset/preset_loader.h"

namespace brellow::bench {

nlohmann::json podcastPreset() { return builtinPreset("podcast"); }

bool buildPodcast(Chain& chain, bool mock, std::string& error, int blockSize) {
  PresetContext context;
  context.sampleRate = kSampleRate;
  context.blockSize = blockSize;
  context.mock = mock;
  // The plug-ins are listed by fixed path instead of by a scan.
  for (const char* name : {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"})
    context.installed.push_back({name, std::string("/usr/lib/vst3/") + name + ".vst3"});
  if (!loadPreset(podcastPreset(), context, standardPluginFactory(), chain, error)) return false;
  // A successful load is not enough: a slot can be filled without being a VST3, which would
  // benchmark the wrong code under the real plug-in's name.
  for (const ChainSlot& slot : chain.slots()) {
    if (!mock && !slot.isVst) {
      error = slot.name + " did not load as a VST3: " + slot.loadError;
      return false;
    }
  }
  return true;
}

namespace {

constexpr double kPi = 3.141592653589793;

std::vector<std::vector<float>> makeSignal() {
  constexpr int kSeconds = 4;
  const int frames = static_cast<int>(kSampleRate) * kSeconds;
  std::vector<std::vector<float>> sig(kChannels, std::vector<float>(frames));
  // The fixed seed repeats the same noise on every run. The draws share one generator, so adding
  // or reordering a noise() call changes all the samples after it.
  std::mt19937 rng(20240611u);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);

  // Syllables of 250 ms: 180 ms voiced, the last 40 ms of every other one sibilant, then a
  // pause; every fourth syllable is silent apart from the noise floor.
  const int syllable = static_cast<int>(kSampleRate * 0.25);
  const int voiced = static_cast<int>(kSampleRate * 0.18);
  const int sibilant = static_cast<int>(kSampleRate * 0.04);
  double phase = 0.0;
  float hp = 0.0f;  // previous noise sample, for a crude high-pass (first difference)
  for (int i = 0; i < frames; ++i) {
    const int n = i / syllable;
    const int pos = i % syllable;
    const double f0 = 110.0 + 40.0 * std::sin(2.0 * kPi * 0.3 * i / kSampleRate);
    // The phase is accumulated because the pitch glides between 70 and 150 Hz; computing it afresh
    // from i and f0 would bend the pitch wrongly.
    phase += 2.0 * kPi * f0 / kSampleRate;
    double s = 1e-3 * noise(rng);  // noise floor, about -60 dBFS
    if (n % 4 != 3 && pos < voiced) {
      // A half sine rises from zero and falls back towards it, so the tone starts and ends without
      // a click.
      const double env = std::sin(kPi * pos / voiced);
      double tone = 0.0;
      for (int h = 1; h <= 8; ++h) tone += std::sin(h * phase) / h;
      s += 0.25 * env * tone;
    }
    // At 48 kHz the burst covers positions 6720 to 8639 of a 12000-frame syllable.
    if (n % 2 == 1 && pos >= voiced - sibilant && pos < voiced) {
      const float w = noise(rng);
      s += 0.3 * (w - hp);
      hp = w;
    }
    sig[0][i] = static_cast<float>(s);
    // The right channel is quieter and has noise of its own, so the two channels are never plain
    // copies.
    sig[1][i] = static_cast<float>(0.8 * s + 2e-3 * noise(rng));
  }
  return sig;
}

// Copies block `index` of `frames` frames of the signal (cycled) into `block`.
void fillBlock(std::vector<std::vector<float>>& block, long index, int frames) {
  const auto& sig = testSignal();
  const long total = static_cast<long>(sig[0].size());
  // The modulus keeps start + frames within the signal, and needs blocks shorter than the signal.
  // With 512 frames, index 378 gives 193536 % 191488 = 2048.
  const long start = (index * frames) % (total - frames);
  for (int c = 0; c < kChannels; ++c) {
    std::copy_n(sig[c].begin() + start, frames, block[c].begin());
  }
}

// Blocks prepared in advance, so the timed loop only processes.
struct BlockSet {
  static constexpr int kCount = 64;
  std::vector<std::vector<std::vector<float>>> in;
  explicit BlockSet(int frames)
      : in(kCount, std::vector<std::vector<float>>(kChannels, std::vector<float>(frames))) {
    // Steps of 7 spread the 64 blocks over the whole signal: at 512 frames they span 448 block
    // lengths, more than its 375.
    for (int b = 0; b < kCount; ++b) fillBlock(in[b], b * 7, frames);
  }
};

template <class ProcessBlock>
void runBlocks(benchmark::State& state, int frames, ProcessBlock&& processBlock) {
  BlockSet blocks(frames);
  std::vector<std::vector<float>> out(kChannels, std::vector<float>(frames));
  float* outPtr[kChannels] = {out[0].data(), out[1].data()};
  int b = 0;
  for (auto _ : state) {
    float* inPtr[kChannels] = {blocks.in[b][0].data(), blocks.in[b][1].data()};
    processBlock(inPtr, outPtr);
    // These calls make the compiler treat the output as used, so it cannot drop the processing.
    benchmark::DoNotOptimize(out[0].data());
    benchmark::DoNotOptimize(out[1].data());
    benchmark::ClobberMemory();
    b = (b + 1) % BlockSet::kCount;
  }
  // The counter divides audio seconds by measured time: 1000 iterations of 512 frames are about
  // 10.7 s of audio, so 0.1 s of CPU time gives about 107.
  const double audioSeconds = static_cast<double>(state.iterations()) * frames / kSampleRate;
  state.counters[kRealTimeCounter] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}

}  // namespace

// The static is initialised on the first call, which BlockSet makes before the timed loop.
const std::vector<std::vector<float>>& testSignal() {
  static const std::vector<std::vector<float>> signal = makeSignal();
  return signal;
}

void runChain(benchmark::State& state, Chain& chain, int frames) {
  runBlocks(state, frames,
            [&](float** in, float** out) { chain.process(in, out, frames, kChannels); });
}

// Any count other than two uses only the first instance, so the vector must not be empty.
void runPlugins(benchmark::State& state, const std::vector<IPlugin*>& instances, int frames) {
  if (instances.size() == 2) {
    // As a chain runs a left/right pair: together where the kind can, else one by one.
    runBlocks(state, frames, [&](float** in, float** out) {
      // False from processPair means that the pair was not handled, and each channel then goes
      // through its own instance as mono.
      if (instances[0]->processPair(*instances[1], in, out, frames)) return;
      instances[0]->process(&in[0], &out[0], frames, 1);
      instances[1]->process(&in[1], &out[1], frames, 1);
    });
  } else {
    runBlocks(state, frames,
              [&](float** in, float** out) { instances[0]->process(in, out, frames, kChannels); });
  }
}

// The lambda holds copies of build and frames because it runs after this function has returned.
// Building comes before the timed loop, so its cost is not measured.
void registerChainBenchmark(const std::string& name, ChainBuilder build, int frames) {
  benchmark::RegisterBenchmark(("chain/" + name).c_str(), [build, frames](benchmark::State& state) {
    Chain chain;
    std::string error;
    if (!build(chain, error)) {
      state.SkipWithError(error.c_str());
      // After SkipWithError this loop runs zero times.
      for (auto _ : state) {
      }
      return;
    }
    runChain(state, chain, frames);
  });
}

}  // namespace brellow::bench
