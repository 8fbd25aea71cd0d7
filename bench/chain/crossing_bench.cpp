// What a plug-in host process adds to each block: the round trip of one 512-frame stereo block
// through a chain of five plug-ins that do nothing, hosted in this process and in a host process
// of its own (this program started again as one). Wall-clock time per block, since the host
// process's work is not this one's CPU time; p50 and p99 of the blocks' times are reported as
// counters, in microseconds.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/chain/bench_support.h"
#include "chain/chain.h"
#include "platform/executable_path.h"
#include "plugin_host/hosted_chain.h"

namespace brellow::bench {

namespace {

#ifdef BRELLOW_NULL_PLUGIN_MODULE
nlohmann::json nullChain() {
  nlohmann::json preset = {{"plugins", nlohmann::json::array()}};
  for (int i = 0; i < 5; ++i) preset["plugins"].push_back({{"id", "zcp2"}, {"name", "FixNull"}});
  return preset;
}

// Times every block of `chain` on the wall clock and reports the percentiles.
void timeBlocks(benchmark::State& state, Chain& chain) {
  const std::vector<std::vector<float>>& signal = testSignal();
  std::vector<float> outL(kBlockFrames), outR(kBlockFrames);
  std::vector<double> times;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + kBlockFrames > signal[0].size()) at = 0;
    float* in[2] = {const_cast<float*>(signal[0].data() + at),
                    const_cast<float*>(signal[1].data() + at)};
    float* out[2] = {outL.data(), outR.data()};
    const auto start = std::chrono::steady_clock::now();
    chain.process(in, out, kBlockFrames, kChannels);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds * 1e6);
    at += kBlockFrames;
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  state.counters["p50_us"] = times[times.size() / 2];
  state.counters["p99_us"] = times[times.size() * 99 / 100];
}

void crossing(benchmark::State& state, bool hosted) {
  PresetContext context;
  context.installed = {{"FixNull", BRELLOW_NULL_PLUGIN_MODULE}};
  Chain chain;
  std::string error;
  bool loaded = false;
  if (hosted) {
    HostSetup setup;
    setup.command = {executablePath(), kBenchHostOption};
    setup.logPath = "/dev/null";
    setup.client = "bench";
    std::vector<std::string> lines;
    loaded = HostedChain::load(setup, nullChain(), context, chain, lines, error);
  } else {
    loaded = loadPreset(nullChain(), context, standardPluginFactory(), chain, error);
  }
  if (!loaded) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  timeBlocks(state, chain);
}
#endif

}  // namespace

void registerCrossingBenchmarks() {
#ifdef BRELLOW_NULL_PLUGIN_MODULE
  benchmark::RegisterBenchmark("host/five_null_plugins_here",
                               [](benchmark::State& s) { crossing(s, false); })
      ->UseManualTime()
      ->Iterations(20000);
  benchmark::RegisterBenchmark("host/five_null_plugins_in_a_host_process",
                               [](benchmark::State& s) { crossing(s, true); })
      ->UseManualTime()
      ->Iterations(20000);
#endif
}

}  // namespace brellow::bench
