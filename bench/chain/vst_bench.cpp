// Benchmarks of hosted VST3 plug-ins: the five installed zam plug-ins in podcast order through
// Chain::process, and the host's own cost per block measured on a plug-in that does nothing.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "chain.h"
#include "vst3_plugin.h"

namespace brellow::bench {

namespace {

// Gate, equaliser pair, de-esser pair, compressor, limiter: the real plug-ins.
bool buildZamPodcastChain(Chain& chain, std::string& error) {
  std::vector<std::pair<std::string, std::string>> scanned;
  for (const char* name : {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"}) {
    const std::string path = std::string("/usr/lib/vst3/") + name + ".vst3";
    if (!std::filesystem::exists(path)) {
      error = path + " is not installed";
      return false;
    }
    scanned.emplace_back(name, path);
  }
  const json preset = json::parse(R"({"chain": "podcast", "plugins": [
    {"id": "zgt2", "name": "ZamGateX2", "params": {"Threshold": -40, "Attack": 5, "Release": 100}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "L", "params": {"Frequency L": 100}},
    {"id": "zeq2", "name": "ZamEQ2", "channel": "R"},
    {"id": "zmdq", "name": "ZamDynamicEQ", "channel": "L",
     "params": {"Threshold": -18, "Attack": 10, "Release": 100, "Ratio": 1.5,
                "Detect Frequency": 6000, "Target Frequency": 6000, "Target width": 2}},
    {"id": "zmdq", "name": "ZamDynamicEQ", "channel": "R"},
    {"id": "zcp2", "name": "ZamCompX2",
     "params": {"Threshold": -18, "Ratio": 3, "Attack": 10, "Release": 100, "Knee": 6,
                "Makeup": 3}},
    {"id": "zmx2", "name": "ZaMaximX2", "params": {"Threshold": -1, "Release": 100}}]})");
  if (!chain.load(preset, scanned, kSampleRate, kBlockFrames, false, error)) return false;
  for (const ChainSlot& slot : chain.slots) {
    if (!slot.isVst) {
      error = slot.name + " did not load as a VST3: " + slot.loadError;
      return false;
    }
  }
  return true;
}

#ifdef BRELLOW_NULL_PLUGIN_MODULE
// A plug-in whose process() returns at once: the time per block is the host's own work
// (process data, parameter change lists, the lock, the virtual calls).
std::unique_ptr<Vst3Plugin> loadNullPlugin(std::string& error) {
  return Vst3Plugin::load(BRELLOW_NULL_PLUGIN_MODULE, "FixNull", kSampleRate, kBlockFrames,
                          error);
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
    chain.slots.push_back(std::move(slot));
  }
  return true;
}
#endif

}  // namespace

void registerVstBenchmarks() {
  registerChainBenchmark("zam_podcast", buildZamPodcastChain);
#ifdef BRELLOW_NULL_PLUGIN_MODULE
  benchmark::RegisterBenchmark("host/overhead_per_block", hostOverhead);
  registerChainBenchmark("host_five_null_plugins", buildNullChain);
#endif
}

}  // namespace brellow::bench
