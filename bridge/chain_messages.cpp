// The messages that build and steer a client's chain: "load_chain", "set_param", "set_mode",
// "status". Each runs on the client's own thread.

#include <algorithm>

#include "bridge/bridge.h"
#include "bridge/client_session.h"
#include "bridge/json_number.h"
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
    const bool failed = std::any_of(slot.plugins.begin(), slot.plugins.end(),
                                    [](const auto& plugin) { return plugin->failed(); });
    list.push_back({{"id", slot.id},
                    {"name", slot.name},
                    {"status", failed       ? "error"
                               : slot.isVst ? "vst"
                                            : "builtin"},
                    {"channels", slot.channels}});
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
  const PresetContext context{*bridge_.plugins(), sampleRate_, options.blockSize, options.mock};
  if (!loadPreset(message, context, standardPluginFactory(), chain, failure)) {
    error("load_chain failed: " + failure);
    return;
  }
  chain_ = std::move(chain);  // the old chain and its plug-ins go here
  chainLoaded_ = true;
  reply({{"type", "chain_loaded"},
         {"chain", chain_.name()},
         {"mode", this->mode()},
         {"slots", slots()}});
}

void ClientSession::handleSetParam(const json& message) {
  const int slot = message.contains("slot") ? toInt32(message["slot"]) : 0;
  const std::string symbol = message.value("symbol", std::string());
  const auto value = static_cast<float>(message.value("value", 0.0));
  // A negative slot widens to a size no chain reaches.
  if (chainLoaded_ &&
      chain_.setSlotParam(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(slot)), symbol,
                          value)) {
    reply({{"type", "param_ok"},
           {"slot", slot},
           {"symbol", symbol},
           {"value", static_cast<double>(value)}});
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
         {"paired_clients", bridge_.pairedDevices()}});
}

}  // namespace brellow
