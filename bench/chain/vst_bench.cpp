// Benchmarks of hosted VST3 plug-ins: the five installed zam plug-ins in podcast order through
// Chain::process, and the host's own cost per block measured on a plug-in that does nothing.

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
std::unique_ptr<Vst3Plugin> loadNullPlugin(std::string& error) {
  return Vst3Plugin::load(BRELLOW_NULL_PLUGIN_MODULE, "FixNull", kSampleRate, kBlockFrames, error);
}

void hostOverhead(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Vst3Plugin> plugin = loadNullPlugin(error);
  if (!plugin) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::vector<IPlugin*> instances = {plugin.get()};
  runPlugins(state, instances);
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
#ifdef BRELLOW_NULL_PLUGIN_MODULE
  benchmark::RegisterBenchmark("host/overhead_per_block", hostOverhead);
  registerChainBenchmark("host_five_null_plugins", buildNullChain);
#endif
}

}  // namespace brellow::bench
