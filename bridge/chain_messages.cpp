// The messages that build, steer and describe a client's chain: "load_chain", "set_param",
// "set_mode", "status", "get_params", "get_presets" and "get_chain". Each runs on the client's
// own thread.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bridge/bridge.h"
#include "bridge/client_session.h"
#include "bridge/json_number.h"
#include "plugin_host/hosted_chain.h"
#include "preset/builtin_presets.h"
#include "preset/chain_preset.h"
#include "preset/preset_loader.h"

namespace brellow {

using json = nlohmann::json;

std::string ClientSession::mode() const {
  if (!chainLoaded_) return "basic";
  for (const ChainSlot& slot : chain_.slots())
    if (slot.isVst) return "vst";
  return "basic";
}

ClientSession::json ClientSession::slots() const {
  json list = json::array();
  for (const ChainSlot& slot : chain_.slots()) {
    // A plug-in that failed for good passes the audio through: the slot says so.
    json entry = {{"id", slot.id},
                  {"name", slot.name},
                  {"status", slot.failed() ? "error"
                             : slot.isVst ? "vst"
                                          : "builtin"},
                  {"channels", slot.channels}};
    if (slot.trimDb != 0.0f) entry["trim_db"] = slot.trimDb;
    if (slot.stateRefused) entry["state"] = "refused";
    list.push_back(std::move(entry));
  }
  return list;
}

void ClientSession::handleLoadChain(const json& message) {
  const double sampleRate = message.value("sample_rate", sampleRate_);
  const std::string mode = message.value("mode", std::string("live"));
  if (!validSampleRate(sampleRate)) {
    error("sample_rate must be between 8000 and 384000");
    return;
  }
  sampleRate_ = sampleRate;
  mode_ = mode;

  // The new chain is built aside and replaces the old one only when it loaded: a failed load
  // never disturbs the chain that is playing.
  Chain chain;
  std::string failure;
  const BridgeOptions& options = bridge_.options();
  PresetContext context{*bridge_.plugins(), sampleRate_, options.blockSize, options.mock};
  // What the load says of the preset (keys that match nothing, values held in range) goes to
  // the console and to the client.
  json warnings = json::array();
  context.report = [&warnings](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    warnings.push_back(line);
  };
  if (!loadChain(message, context, chain, failure, warnings)) {
    error("load_chain failed: " + failure);
    return;
  }
  chain_ = std::move(chain);  // the old chain and its plug-ins go here, with their editors
  chainLoaded_ = true;
  countEditors();
  json loaded = {{"type", "chain_loaded"},
                {"chain", chain_.name()},
                {"mode", this->mode()},
                {"slots", slots()}};
  if (!warnings.empty()) loaded["warnings"] = std::move(warnings);
  reply(std::move(loaded));
}

bool ClientSession::loadChain(const json& preset, PresetContext& context, Chain& chain,
                              std::string& failure, json& warnings) {
  const BridgeOptions& options = bridge_.options();
  // Real plug-ins run in a host process of this client's own; built-ins stay here.
  if (options.hostCommand.empty() || !presetNamesInstalledPlugins(preset, context))
    return loadPreset(preset, context, standardPluginFactory(), chain, failure);
  HostSetup setup;
  setup.command = options.hostCommand;
  setup.blockLimit = options.hostBlockLimit;
  setup.logPath = options.dataDir + "/plugins.log";
  setup.client = clientName_;
  setup.report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  std::vector<std::string> lines;
  const bool loaded = HostedChain::load(setup, preset, context, chain, lines, failure);
  for (const std::string& line : lines) {
    setup.report(line);
    if (line.rfind("Chain: ", 0) == 0) warnings.push_back(line);
  }
  if (!loaded) return false;
  const bool anyVst = std::any_of(chain.slots().begin(), chain.slots().end(),
                                  [](const ChainSlot& slot) { return slot.isVst; });
  if (anyVst) return true;
  // No real plug-in loaded after all: the built-ins run here, and nothing is loaded again.
  context.mock = true;
  context.report = [](const std::string&) {};
  return loadPreset(preset, context, standardPluginFactory(), chain, failure);
}

void ClientSession::handleSetParam(const json& message) {
  const int slot = message.contains("slot") ? toInt32(message["slot"]) : 0;
  const std::string symbol = message.value("symbol", std::string());
  const auto value = static_cast<float>(message.value("value", 0.0));
  // A negative slot widens to a size no chain reaches.
  if (chainLoaded_ &&
      chain_.setSlotParam(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(slot)), symbol,
                          value)) {
    json ok = {{"type", "param_ok"},
               {"slot", slot},
               {"symbol", symbol},
               {"value", static_cast<double>(value)}};
    // A value outside the range (or between steps) is held where it can be: said so.
    const float held = chain_.getSlotParam(static_cast<std::size_t>(slot), symbol);
    if (std::fabs(held - value) > 1e-3f * std::max(1.0f, std::fabs(value)))
      ok["held_at"] = static_cast<double>(held);
    reply(std::move(ok));
    return;
  }
  error("set_param failed: bad slot or symbol");
}

void ClientSession::handleSetMode(const json& message) {
  mode_ = message.value("mode", std::string("live"));
  chain_.reset(sampleRate_, bridge_.options().blockSize);
  reply({{"type", "mode_ok"}, {"mode", mode_}});
}

void ClientSession::handleStatus() {
  reply({{"type", "status"},
         {"mode", mode()},
         {"slots", slots()},
         {"cpu_percent", chain_.cpuPercent()},
         {"latency_samples", chainLoaded_ ? chain_.latencySamples() : 0},
         {"paired_clients", bridge_.pairing().deviceCount()},
         {"plugins", pluginsJson(*bridge_.plugins())}});
}

void ClientSession::handleGetParams(const json& message) {
  const int slot = message.contains("slot") ? toInt32(message["slot"]) : 0;
  const auto index = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(slot));
  if (!chainLoaded_ || index >= chain_.slots().size()) {
    error("get_params failed: bad slot");
    return;
  }
  // The slot's first instance speaks for it (a pair is set alike).
  const IPlugin& plugin = *chain_.slots()[index].plugins[0];
  json params = json::array();
  for (const ParamInfo& info : plugin.parameters()) {
    json entry = {{"key", info.name},
                  {"min", info.minValue},
                  {"max", info.maxValue},
                  {"default", info.defaultValue},
                  {"value", plugin.getParam(info.name)}};
    if (!info.unit.empty()) entry["unit"] = info.unit;
    if (info.steps > 0) entry["steps"] = info.steps;  // 1: a switch
    if (info.readOnly) entry["read_only"] = true;  // a meter: shown, never set
    // Not for the user to set: the plug-in's internals, its program and its own bypass.
    if (info.hidden) entry["hidden"] = true;
    if (info.programChange) entry["program_change"] = true;
    if (info.bypass) entry["bypass"] = true;
    params.push_back(std::move(entry));
  }
  reply({{"type", "params"}, {"slot", slot}, {"params", std::move(params)}});
}

void ClientSession::handleGetPresets() {
  json presets = json::object();
  for (const char* name : {"podcast", "beats"}) presets[name] = builtinPreset(name);
  reply({{"type", "presets"}, {"presets", std::move(presets)}});
}

void ClientSession::handleLevel(const json& message) {
  if (!chainLoaded_) {
    error("level needs a loaded chain first");
    return;
  }
  const json& measured = message.contains("measured_lufs") ? message["measured_lufs"] : json();
  if (!measured.is_number() || !(measured.get<double>() >= -100.0 && measured.get<double>() <= 20.0)) {
    error("level failed: measured_lufs must be a loudness between -100 and 20 LUFS");
    return;
  }
  const double lufs = measured.get<double>();
  const double gain = chain_.levelBy(chain_.targetLufs() - lufs);
  reply({{"type", "level_ok"},
         {"measured_lufs", lufs},
         {"target_lufs", chain_.targetLufs()},
         {"gain_db", gain},
         {"slots", slots()}});
}

void ClientSession::handleGetChain() {
  if (!chainLoaded_) {
    error("get_chain needs a loaded chain first");
    return;
  }
  reply({{"type", "chain"}, {"preset", chainPreset(chain_)}});
}

}  // namespace brellow
