// Benchmarks of the built-in processors: the five-slot chain in podcast order with per-channel
// pairs for the mono processors, and each processor alone on the same blocks.

#include <memory>
#include <string>
#include <vector>

#include "bench/chain/bench_support.h"
#include "chain/chain.h"
#include "dsp/builtin.h"

namespace brellow::bench {

namespace {

// A built-in with the podcast preset's values for its id.
std::shared_ptr<IPlugin> makeBuiltin(const std::string& id) {
  std::shared_ptr<IPlugin> plugin = createBuiltin(id);
  const nlohmann::json preset = podcastPreset();
  for (const nlohmann::json& entry : preset["plugins"]) {
    if (entry["id"] != id) continue;
    for (const auto& [key, value] : entry["params"].items())
      plugin->setParam(key, value.get<float>());
  }
  return plugin;
}

void registerProcessor(const std::string& label, const std::string& id) {
  benchmark::RegisterBenchmark(("builtin/" + label).c_str(), [id](benchmark::State& state) {
    std::vector<std::shared_ptr<IPlugin>> owned{makeBuiltin(id)};
    if (owned[0]->numChannels() == 1) owned.push_back(makeBuiltin(id));
    std::vector<IPlugin*> instances;
    for (const auto& p : owned) instances.push_back(p.get());
    runPlugins(state, instances);
  });
}

}  // namespace

void registerBuiltinBenchmarks() {
  registerChainBenchmark("builtin_podcast", [](Chain& chain, std::string& error) {
    return buildPodcast(chain, true, error);
  });
  registerProcessor("gate", "zgt2");
  registerProcessor("eq_pair", "zeq2");
  registerProcessor("deesser_pair", "zmdq");
  registerProcessor("comp", "zcp2");
  registerProcessor("limiter", "zmx2");
}

}  // namespace brellow::bench
