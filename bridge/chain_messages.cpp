// The messages that build and steer a client's chain: "load_chain", "set_param", "set_mode",
// "status". Each runs with the bridge's mutex held.

#include "bridge/bridge.h"
#include "bridge/json_number.h"
#include "preset/preset_loader.h"

namespace brellow {

std::string Bridge::modeOf(const Session& session) const {
  if (!session.chainLoaded) return "basic";
  for (const ChainSlot& slot : session.chain.slots())
    if (slot.isVst) return "vst";
  return "basic";
}

json Bridge::slotsJson(const Session& session) const {
  json list = json::array();
  for (const ChainSlot& slot : session.chain.slots()) {
    list.push_back({{"id", slot.id},
                    {"name", slot.name},
                    {"status", slot.isVst ? "vst" : "builtin"},
                    {"channels", slot.channels}});
  }
  return list;
}

void Bridge::handleLoadChain(int client, Session& session, const json& message) {
  const double sampleRate = message.value("sample_rate", session.sampleRate);
  const std::string mode = message.value("mode", std::string("live"));
  if (!validSampleRate(sampleRate)) {
    sendError(client, "sample_rate must be between 8000 and 384000");
    return;
  }
  session.sampleRate = sampleRate;
  session.mode = mode;

  // The new chain replaces the old one only when it loaded: a failed load never disturbs the
  // chain that is playing.
  Chain chain;
  std::string error;
  const PresetContext context{plugins_, session.sampleRate, opts_.blockSize, opts_.mock};
  if (!loadPreset(message, context, standardPluginFactory(), chain, error)) {
    sendError(client, "load_chain failed: " + error);
    return;
  }
  session.chain = std::move(chain);
  session.chainLoaded = true;
  sendJson(client, {{"type", "chain_loaded"},
                    {"chain", session.chain.name()},
                    {"mode", modeOf(session)},
                    {"slots", slotsJson(session)}});
}

void Bridge::handleSetParam(int client, Session& session, const json& message) {
  const int slot = message.contains("slot") ? toInt32(message["slot"]) : 0;
  const std::string symbol = message.value("symbol", std::string());
  const auto value = static_cast<float>(message.value("value", 0.0));
  // A negative slot widens to a size no chain reaches.
  if (session.chainLoaded &&
      session.chain.setSlotParam(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(slot)),
                                 symbol, value)) {
    sendJson(client, {{"type", "param_ok"},
                      {"slot", slot},
                      {"symbol", symbol},
                      {"value", static_cast<double>(value)}});
    return;
  }
  sendError(client, "set_param failed: bad slot or symbol");
}

void Bridge::handleSetMode(int client, Session& session, const json& message) {
  session.mode = message.value("mode", std::string("live"));
  session.chain.reset(session.sampleRate, opts_.blockSize);
  sendJson(client, {{"type", "mode_ok"}, {"mode", session.mode}});
}

void Bridge::handleStatus(int client, Session& session) {
  sendJson(client, {{"type", "status"},
                    {"mode", modeOf(session)},
                    {"slots", slotsJson(session)},
                    {"cpu_percent", session.chain.cpuPercent()},
                    {"paired_clients", pairing_.clients().size()}});
}

}  // namespace brellow
