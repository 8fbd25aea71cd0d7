// A client's session: the message envelope, "hello", pairing and the gate.

#include "bridge/client_session.h"

#include "bridge/bridge.h"
#include "bridge/json_number.h"
#include "platform/text.h"
#include "platform/version.h"

namespace brellow {

using json = nlohmann::json;

namespace {

constexpr const char* kPairRequiredText =
    "pair this device once: type the 6-digit code shown on the PC";

constexpr const char* kPcOnlyText = "only the PC can manage devices";

constexpr const char* kPairingClosedText =
    "pairing is closed after too many wrong codes: press Enter on the PC's console for a new code";

}  // namespace

json pluginsJson(const std::vector<ScannedPlugin>& plugins) {
  json list = json::array();
  for (const ScannedPlugin& plugin : plugins)
    list.push_back({{"name", plugin.name}, {"path", plugin.path}});
  return list;
}

ClientSession::ClientSession(Bridge& bridge, int client, const ClientInfo& info)
    : bridge_(bridge),
      client_(client),
      address_(info.address),
      pairedWithoutCode_(bridge.pairedWithoutCode(info)) {}

ClientSession::~ClientSession() {
  chain_ = Chain();  // the editors close with the plug-ins, outside any lock
  bridge_.adjustEditors(-editorsCounted_);
}

void ClientSession::countEditors() {
  const int open = chain_.openEditors();
  bridge_.adjustEditors(open - editorsCounted_);
  editorsCounted_ = open;
}

void ClientSession::setPaired(bool paired) {
  if (paired != paired_) bridge_.setPaired(client_, paired);
  paired_ = paired;
}

void ClientSession::onMessage(const json& message) {
  const std::string type = message.value("type", std::string());
  // Whatever happens below, the request id does not outlive this message.
  struct RpcReset {
    int& rpc;
    ~RpcReset() { rpc = 0; }
  } rpcReset{rpc_};
  rpc_ = message.contains("_rpc") ? toInt32(message["_rpc"]) : 0;

  if (type == "hello") {
    handleHello(message);
    return;
  }

  // The gate: an unpaired client on the network may only pair.
  if (paired_ || pairedWithoutCode_) {
    setPaired(true);
  } else if (type == "pair") {
    handlePair(message);
    return;
  } else {
    reply({{"type", "pair_required"}, {"message", kPairRequiredText}});
    return;
  }

  if (type == "pair") {
    reply({{"type", "pair_ok"}, {"message", "already paired"}});
  } else if (type == "devices") {
    handleDevices();
  } else if (type == "forget_device") {
    handleForgetDevice(message);
  } else if (type == "new_pairing_code") {
    handleNewPairingCode();
  } else if (type == "load_chain") {
    handleLoadChain(message);
  } else if (type == "set_param") {
    handleSetParam(message);
  } else if (type == "set_mode") {
    handleSetMode(message);
  } else if (type == "status") {
    handleStatus();
  } else if (type == "get_params") {
    handleGetParams(message);
  } else if (type == "get_presets") {
    handleGetPresets();
  } else if (type == "level") {
    handleLevel(message);
  } else if (type == "get_chain") {
    handleGetChain();
  } else if (type == "scan") {
    handleScan();
  } else if (type == "selftest") {
    handleSelfTest();
  } else if (type == "open_editor") {
    handleOpenEditor(message);
  } else if (type == "install") {
    handleInstall(message);
  } else {
    error("unknown message type '" + type + "'");
  }
}

void ClientSession::reply(json message) {
  if (rpc_ != 0) message["_rpc"] = rpc_;
  bridge_.server().sendText(client_, message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ClientSession::error(const std::string& message) {
  reply({{"type", "error"}, {"message", message}});
}

void ClientSession::handleHello(const json& message, bool resumed) {
  // Everything is read (and type-checked) before the session changes.
  const std::string name = message.value("client", std::string("unknown"));
  const double sampleRate = message.value("sample_rate", bridge_.options().sampleRate);
  const auto token = message.find("token");
  const std::string presented =
      token != message.end() && token->is_string() ? token->get<std::string>() : std::string();
  const bool resume = message.value("resume", false);
  if (!validSampleRate(sampleRate)) {
    error("sample_rate must be between 8000 and 384000");
    return;
  }
  const bool known = !presented.empty() && bridge_.pairing().verifyToken(presented);
  // A device back after its connection dropped takes up the session kept for it, chain and all.
  if (resume && known && !pairedWithoutCode_ && !chainLoaded_) {
    if (const std::shared_ptr<ClientSession> kept = bridge_.resume(presented, client_)) {
      kept->takeUp(client_, address_, message, rpc_);
      return;  // this session goes once the message is done
    }
  }

  clientName_ = utf8Prefix(name, kMaxNameBytes);
  sampleRate_ = sampleRate;
  // The stream's rate changed under a loaded chain: the chain follows it.
  if (chainLoaded_ && chain_.sampleRate() != sampleRate_)
    chain_.reset(sampleRate_, bridge_.options().blockSize);
  setPaired(pairedWithoutCode_ || known);
  deviceToken_ = known && !pairedWithoutCode_ ? presented : std::string();
  if (!deviceToken_.empty()) bridge_.deviceSpoke(client_, deviceToken_);

  json hello = {{"type", "hello_ok"},
                {"bridge", "brellow-bridge"},
                {"version", kVersion},
                {"mode", bridge_.options().mock ? "mock" : "vst"},
                {"paired", paired_},
                {"on_pc", pairedWithoutCode_},
                {"sample_rate", sampleRate_},
                // What is installed on the PC (names, folders, the user's name in a path) is
                // for paired devices only.
                {"plugins", paired_ ? pluginsJson(*bridge_.plugins()) : json::array()}};
  if (!paired_) hello["pair_required"] = true;
  if (resume || resumed) hello["resumed"] = resumed;
  reply(std::move(hello));
}

void ClientSession::takeUp(int client, const std::string& address, const json& hello, int rpc) {
  client_ = client;
  address_ = address;
  paired_ = false;  // the new connection is trusted anew
  rpc_ = rpc;
  struct RpcReset {
    int& rpc;
    ~RpcReset() { rpc = 0; }
  } rpcReset{rpc_};
  // The rest is a hello like any other, on the session as it was: its chain, its settings.
  json again = hello;
  again.erase("resume");
  if (!again.contains("sample_rate")) again["sample_rate"] = sampleRate_;  // the stream's own
  handleHello(again, true);
}

void ClientSession::handlePair(const json& message) {
  const std::string code = message.value("code", std::string());
  const std::string label = utf8Prefix(message.value("label", clientName_), kMaxNameBytes);
  const PairResult result = bridge_.pairing().pair(code, label, address_);
  switch (result.outcome) {
    case PairResult::Outcome::lockedOut:
      reply({{"type", "pair_error"},
             {"message",
              "too many wrong codes: try again in " + std::to_string(result.secondsLeft) + " s"}});
      return;
    case PairResult::Outcome::closed:
      reply({{"type", "pair_error"}, {"message", kPairingClosedText}});
      return;
    case PairResult::Outcome::wrongCode:
      reply({{"type", "pair_error"}, {"message", "wrong pairing code"}});
      return;
    case PairResult::Outcome::paired:
      setPaired(true);
      deviceToken_ = result.token;
      bridge_.deviceSpoke(client_, deviceToken_);
      // "saved": false tells the device that its pairing lasts only while the bridge runs.
      reply({{"type", "pair_ok"}, {"token", result.token}, {"saved", result.saved}});
      return;
  }
}

void ClientSession::handleNewPairingCode() {
  // Only the PC's own user: a program or the bridge's page on the PC itself.
  if (!pairedWithoutCode_) {
    error("new_pairing_code is only for the PC itself");
    return;
  }
  reply({{"type", "pairing_code"}, {"code", bridge_.newPairingCode()}});
}

void ClientSession::handleDevices() {
  if (!pairedWithoutCode_) {
    error(kPcOnlyText);
    return;
  }
  json list = json::array();
  for (const Bridge::Device& device : bridge_.devices()) {
    list.push_back({{"id", device.info.id},
                    {"label", device.info.label},
                    {"paired_at", device.info.pairedAt},
                    // Connected now: seen now.
                    {"last_seen", device.connections > 0 ? utcNow() : device.info.lastSeen},
                    {"connected", device.connections}});
  }
  reply({{"type", "devices"}, {"devices", std::move(list)}});
}

void ClientSession::handleForgetDevice(const json& message) {
  // A device may always forget itself: it says no id. Its connections close after the reply.
  if (!message.contains("id") && !deviceToken_.empty()) {
    const std::string own = PairingService::deviceId(deviceToken_);
    reply({{"type", "device_forgotten"}, {"id", own}});
    bridge_.forgetDevice(own);
    return;
  }
  if (!pairedWithoutCode_) {
    error(kPcOnlyText);
    return;
  }
  const std::string id = message.value("id", std::string());
  if (!bridge_.forgetDevice(id)) {
    error("forget_device failed: no device '" + id + "'");
    return;
  }
  reply({{"type", "device_forgotten"}, {"id", id}});
}

void ClientSession::handleScan() {
  const Bridge::PluginList plugins = bridge_.rescan();
  reply({{"type", "scan_result"}, {"plugins", pluginsJson(*plugins)}});
}

}  // namespace brellow
