// Benchmarks of hosted VST3 plug-ins: the five installed zam plug-ins in podcast order through
// Chain::process, and the host's own cost per block measured on a plug-in that does nothing;
// each also with 4096-frame blocks, whole (set up for 4096) and in the 512-frame pieces of a
// plug-in set up for 512, which is what splitting a long block costs.

#include <memory>
#include <string>
#include <vector>

#include "bench/chain/bench_support.h"
#include "chain/chain.h"
#include "host/vst3_plugin.h"

namespace brellow::bench {

namespace {

#ifdef BRELLOW_NULL_PLUGIN_MODULE
// A plug-in whose process() returns at once: the time per block is the host's own work
// (process data, parameter change lists, the lock, the virtual calls).
std::unique_ptr<Vst3Plugin> loadNullPlugin(std::string& error, int blockSize = kBlockFrames) {
  return Vst3Plugin::load(BRELLOW_NULL_PLUGIN_MODULE, "FixNull", kSampleRate, blockSize, error);
}

// The host's cost per block of `frames` frames on a plug-in set up for `blockSize`.
void hostOverhead(benchmark::State& state, int frames, int blockSize) {
  std::string error;
  std::unique_ptr<Vst3Plugin> plugin = loadNullPlugin(error, blockSize);
  if (!plugin) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::vector<IPlugin*> instances = {plugin.get()};
  runPlugins(state, instances, frames);
}

// Five null plug-ins through the chain: the host's cost per block with the chain's copies.
bool buildNullChain(Chain& chain, std::string& error) {
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<Vst3Plugin> plugin = loadNullPlugin(error);
    if (!plugin) return false;
    ChainSlot slot;
    slot.id = "null";
    slot.name = "FixNull";
    slot.isVst = true;
    slot.plugins.push_back(std::move(plugin));
    chain.addSlot(std::move(slot));
  }
  return true;
}
#endif

}  // namespace

void registerVstBenchmarks() {
  registerChainBenchmark("zam_podcast", [](Chain& chain, std::string& error) {
    return buildPodcast(chain, false, error);
  });
  registerChainBenchmark(
      "zam_podcast_4096_whole",
      [](Chain& chain, std::string& error) { return buildPodcast(chain, false, error, 4096); },
      4096);
  registerChainBenchmark(
      "zam_podcast_4096_in_512_pieces",
      [](Chain& chain, std::string& error) { return buildPodcast(chain, false, error); }, 4096);
#ifdef BRELLOW_NULL_PLUGIN_MODULE
  benchmark::RegisterBenchmark("host/overhead_per_block", [](benchmark::State& s) {
    hostOverhead(s, kBlockFrames, kBlockFrames);
  });
  benchmark::RegisterBenchmark("host/overhead_4096_whole",
                               [](benchmark::State& s) { hostOverhead(s, 4096, 4096); });
  benchmark::RegisterBenchmark("host/overhead_4096_in_512_pieces",
                               [](benchmark::State& s) { hostOverhead(s, 4096, kBlockFrames); });
  registerChainBenchmark("host_five_null_plugins", buildNullChain);
#endif
}

}  // namespace brellow::bench
