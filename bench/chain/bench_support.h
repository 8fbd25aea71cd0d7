#pragma once
// Shared pieces of the chain benchmarks: the test signal, a loop that runs any Chain or
// processor over it, and the registry of chain benchmarks the summary reports.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brellow {
class Chain;
class IPlugin;
}  // namespace brellow

namespace brellow::bench {

constexpr double kSampleRate = 48000.0;  // Hz
constexpr int kBlockFrames = 512;        // frames per block
constexpr int kChannels = 2;

// A deterministic speech-like stereo signal of a few seconds at kSampleRate: syllables of a
// voiced tone with harmonics, sibilant noise bursts and pauses near -60 dBFS. Peaks around
// -6 dBFS. Planar: one vector per channel. Built on first use.
const std::vector<std::vector<float>>& testSignal();

// Runs `chain` over the test signal in stereo blocks of `frames` frames (one block per
// iteration, the signal cycled) and sets the counter "x_realtime": seconds of audio processed
// per second of CPU time on one core.
void runChain(benchmark::State& state, Chain& chain, int frames = kBlockFrames);

// The same for processors called directly. A mono processor gets one instance per channel
// (`instances` holds two, left then right); a stereo one gets both channels (one instance).
void runPlugins(benchmark::State& state, const std::vector<IPlugin*>& instances,
                int frames = kBlockFrames);

// Builds a chain for a benchmark; false with `error` filled when it cannot (the benchmark is
// then skipped with that message). Called for every run of the benchmark (Google Benchmark runs
// it several times while it settles the iteration count and once per repetition), so each run
// starts from a freshly built chain.
using ChainBuilder = std::function<bool(Chain& chain, std::string& error)>;

// Registers a chain benchmark named "chain/<name>" on blocks of `frames` frames. Its multiple
// of real time is printed again in the summary after all benchmarks ran.
void registerChainBenchmark(const std::string& name, ChainBuilder build, int frames = kBlockFrames);

// The program's podcast preset (its mono processors, the equaliser and the de-esser, run as
// left/right pairs on the stereo blocks).
nlohmann::json podcastPreset();

// Builds the podcast chain: with the built-ins in every slot (`mock`), or with the installed
// zam plug-ins in /usr/lib/vst3 (false with `error` set unless every slot loaded as a VST3),
// set up for blocks of up to `blockSize` frames.
bool buildPodcast(Chain& chain, bool mock, std::string& error, int blockSize = kBlockFrames);

// The option that starts brellow-bench as a plug-in host process (for the crossing benchmarks).
inline constexpr const char* kBenchHostOption = "--plugin-host";

// The counter every benchmark here reports.
inline constexpr const char* kRealTimeCounter = "x_realtime";

}  // namespace brellow::bench
