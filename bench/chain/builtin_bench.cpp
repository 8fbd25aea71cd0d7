// Benchmarks of the built-in processors: the five-slot chain in podcast order with per-channel
// pairs for the mono processors, and each processor alone on the same blocks.

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "builtin.h"
#include "chain.h"

namespace brellow::bench {

namespace {

struct Setting {
  const char* key;
  float value;
};

// The podcast preset's parameter values for each built-in.
const std::vector<Setting>& podcastSettings(const std::string& id) {
  static const std::vector<Setting> gate = {
      {"Threshold", -40}, {"Attack", 5}, {"Release", 100}, {"Max gate close", -50},
      {"Mode open/shut", 0}};
  static const std::vector<Setting> eq = {
      {"Boost/Cut L", 0},  {"Frequency L", 100}, {"Boost/Cut 1", 0},   {"Frequency 1", 1000},
      {"Bandwidth 1", 1.5f}, {"Boost/Cut 2", 0}, {"Frequency 2", 3000}, {"Bandwidth 2", 1.5f},
      {"Boost/Cut H", 0},  {"Frequency H", 8000}, {"Output gain", 0},  {"Input gain", 0}};
  static const std::vector<Setting> deesser = {
      {"Threshold", -18}, {"Attack", 10},  {"Release", 100},          {"Knee", 0},
      {"Ratio", 1.5f},    {"Detect Frequency", 6000}, {"Target Frequency", 6000},
      {"Target width", 2}, {"Max Boost/Cut", 10},     {"Peak", 1},    {"Boost / Cut", 0}};
  static const std::vector<Setting> comp = {
      {"Threshold", -18}, {"Ratio", 3}, {"Attack", 10}, {"Release", 100}, {"Knee", 6},
      {"Makeup", 3},      {"Stereo Detection", 1}};
  static const std::vector<Setting> limiter = {
      {"Input Gain", 0}, {"Threshold", -1}, {"Release", 100}};
  static const std::vector<Setting> none;
  if (id == "zgt2") return gate;
  if (id == "zeq2") return eq;
  if (id == "zmdq") return deesser;
  if (id == "zcp2") return comp;
  if (id == "zmx2") return limiter;
  return none;
}

std::shared_ptr<IPlugin> makeBuiltin(const std::string& id) {
  std::shared_ptr<IPlugin> plugin = createBuiltin(id);
  for (const Setting& s : podcastSettings(id)) plugin->setParam(s.key, s.value);
  return plugin;
}

// Gate, equaliser pair, de-esser pair, compressor, limiter.
bool buildPodcastChain(Chain& chain, std::string& /*error*/) {
  for (const char* id : {"zgt2", "zeq2", "zmdq", "zcp2", "zmx2"}) {
    ChainSlot slot;
    slot.id = id;
    slot.plugins.push_back(makeBuiltin(id));
    slot.channels = slot.plugins[0]->numChannels();
    if (slot.channels == 1) slot.plugins.push_back(makeBuiltin(id));
    slot.name = slot.plugins[0]->name();
    chain.slots.push_back(std::move(slot));
  }
  return true;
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
  registerChainBenchmark("builtin_podcast", buildPodcastChain);
  registerProcessor("gate", "zgt2");
  registerProcessor("eq_pair", "zeq2");
  registerProcessor("deesser_pair", "zmdq");
  registerProcessor("comp", "zcp2");
  registerProcessor("limiter", "zmx2");
}

}  // namespace brellow::bench
