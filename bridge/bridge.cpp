// Bridge core: sessions_, the message envelope, "hello", pairing and the gate.

#include "bridge/bridge.h"

#include <cmath>

#include "bridge/json_number.h"
#include "host/vst_scan.h"
#include "platform/version.h"

namespace brellow {

namespace {

constexpr const char* kPairRequiredText =
    "pair this device once: type the 6-digit code shown on the PC";

}  // namespace

bool validSampleRate(double hz) { return std::isfinite(hz) && hz >= 8000.0 && hz <= 384000.0; }

Bridge::Bridge(BridgeOptions options) : opts_(std::move(options)), pairing_(opts_.dataDir) {}

Bridge::~Bridge() { stop(); }

bool Bridge::start(std::string& error) {
  rescan();
  server_.onText = [this](int client, const std::string& text) { onText(client, text); };
  server_.onBinary = [this](int client, const std::vector<unsigned char>& data) {
    onBinary(client, data);
  };
  server_.onClose = [this](int client) { onClose(client); };
  return server_.start(opts_.port, error);
}

void Bridge::stop() { server_.stop(); }

void Bridge::rescan() { plugins_ = scanVst3Folders(opts_.extraFolders); }

Bridge::ConsoleInfo Bridge::consoleInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {pairing_.code(), pairing_.clients().size(), plugins_};
}

void Bridge::onText(int client, const std::string& text) {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::parse_error&) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendJson(client, {{"type", "error"}, {"message", "bad JSON"}});
    return;
  }
  std::string failure;
  try {
    onTextDispatch(client, message);
    return;
  } catch (const std::exception& e) {
    failure = std::string("bad message: ") + e.what();
  } catch (...) {  // a processor's own exception type: answered like any other failure
    failure = "bad message";
  }
  // The request id was reset when the handler left; the error carries none. The library's
  // description is ASCII, but a message text must never make this reply throw in turn.
  const json reply = {{"type", "error"}, {"message", failure}};
  server_.sendText(client, reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Bridge::onTextDispatch(int client, const json& message) {
  const std::string type = message.value("type", std::string());
  std::string address;
  bool isLoopback = false;
  server_.clientInfo(client, address, isLoopback);

  std::lock_guard<std::mutex> lock(mutex_);
  Session& session = sessions_[client];
  // Whatever happens below, the request id does not outlive this message.
  struct RpcReset {
    Session& session;
    ~RpcReset() { session.rpc = 0; }
  } rpcReset{session};
  session.rpc = message.contains("_rpc") ? toInt32(message["_rpc"]) : 0;

  if (type == "hello") {
    handleHello(client, session, message, isLoopback);
    return;
  }

  // The gate: an unpaired client on the network may only pair.
  if (session.paired || isLoopback) {
    session.paired = true;
  } else if (type == "pair") {
    handlePairAttempt(client, session, message);
    return;
  } else {
    sendJson(client, {{"type", "pair_required"}, {"message", kPairRequiredText}});
    return;
  }

  if (type == "pair") {
    sendJson(client, {{"type", "pair_ok"}, {"message", "already paired"}});
  } else if (type == "load_chain") {
    handleLoadChain(client, session, message);
  } else if (type == "set_param") {
    handleSetParam(client, session, message);
  } else if (type == "set_mode") {
    handleSetMode(client, session, message);
  } else if (type == "status") {
    handleStatus(client, session);
  } else if (type == "scan") {
    handleScan(client);
  } else if (type == "selftest") {
    handleSelfTest(client, session);
  } else if (type == "open_editor") {
    handleOpenEditor(client, session, message);
  } else if (type == "install") {
    handleInstall(client, message);
  } else {
    sendError(client, "unknown message type '" + type + "'");
  }
}

void Bridge::handleHello(int client, Session& session, const json& message, bool isLoopback) {
  // Everything is read (and type-checked) before the session changes.
  const std::string name = message.value("client", std::string("unknown"));
  const double sampleRate = message.value("sample_rate", opts_.sampleRate);
  const auto token = message.find("token");
  const std::string presented =
      token != message.end() && token->is_string() ? token->get<std::string>() : std::string();
  if (!validSampleRate(sampleRate)) {
    sendError(client, "sample_rate must be between 8000 and 384000");
    return;
  }

  session.clientName = name;
  session.sampleRate = sampleRate;
  session.paired = isLoopback || pairing_.verifyToken(presented);

  json reply = {{"type", "hello_ok"},       {"bridge", "brellow-bridge"},
                {"version", kVersion},      {"mode", opts_.mock ? "mock" : "vst"},
                {"paired", session.paired}, {"sample_rate", session.sampleRate},
                {"plugins", pluginsJson()}};
  if (!session.paired) reply["pair_required"] = true;
  sendJson(client, reply);
}

void Bridge::handlePairAttempt(int client, Session& session, const json& message) {
  const std::string code = message.value("code", std::string());
  const std::string label = message.value("label", session.clientName);

  int secondsLeft = 0;
  const auto now = PairingThrottle::Clock::now();
  if (throttle_.locked(now, secondsLeft)) {
    sendJson(client, {{"type", "pair_error"},
                      {"message", "too many wrong codes: try again in " +
                                      std::to_string(secondsLeft) + " s"}});
    return;
  }
  const std::string token = pairing_.pair(code, label);
  if (token.empty()) {
    throttle_.wrongCode(now);
    sendJson(client, {{"type", "pair_error"}, {"message", "wrong pairing code"}});
    return;
  }
  throttle_.rightCode();
  session.paired = true;
  sendJson(client, {{"type", "pair_ok"}, {"token", token}});
}

void Bridge::onClose(int client) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(client);
}

void Bridge::sendJson(int client, const json& reply) {
  json copy = reply;
  const auto it = sessions_.find(client);
  if (it != sessions_.end() && it->second.rpc != 0) copy["_rpc"] = it->second.rpc;
  server_.sendText(client, copy.dump());
}

void Bridge::sendError(int client, const std::string& message) {
  sendJson(client, {{"type", "error"}, {"message", message}});
}

json Bridge::pluginsJson() const {
  json list = json::array();
  for (const ScannedPlugin& plugin : plugins_)
    list.push_back({{"name", plugin.name}, {"path", plugin.path}});
  return list;
}

}  // namespace brellow
