// The bridge: the server's callbacks, the sessions and the tables the clients share.

#include "bridge/bridge.h"

#include <cmath>

#include "bridge/client_session.h"

namespace brellow {

using json = nlohmann::json;

bool validSampleRate(double hz) { return std::isfinite(hz) && hz >= 8000.0 && hz <= 384000.0; }

Bridge::Bridge(BridgeOptions options)
    : opts_(std::move(options)),
      pairing_(opts_.dataDir),
      plugins_(std::make_shared<const std::vector<ScannedPlugin>>()) {}

Bridge::~Bridge() { stop(); }

bool Bridge::start(std::string& error) {
  rescan();
  server_.onText = [this](int client, const std::string& text) { onText(client, text); };
  server_.onBinary = [this](int client, std::vector<unsigned char>& data) {
    onBinary(client, data);
  };
  server_.onClose = [this](int client) { onClose(client); };
  return server_.start(opts_.port, error);
}

void Bridge::stop() { server_.stop(); }

Bridge::ConsoleInfo Bridge::consoleInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {server_.port(), pairing_.code(), pairing_.clients().size(), plugins_};
}

void Bridge::onText(int client, const std::string& text) {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::parse_error&) {
    server_.sendText(client, json{{"type", "error"}, {"message", "bad JSON"}}.dump());
    return;
  }
  std::string failure;
  try {
    // The session is made by the first message that is an object with a readable "type".
    (void)message.value("type", std::string());
    session(client, true)->onMessage(message);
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

void Bridge::onBinary(int client, std::vector<unsigned char>& data) {
  // A client that has sent no text message has no session: its audio comes back as it is.
  if (const std::shared_ptr<ClientSession> s = session(client, false)) {
    s->onAudio(data);
    return;
  }
  if (const std::size_t length = processAudio(data, nullptr))
    server_.sendBinary(client, data.data(), length);
}

void Bridge::onClose(int client) {
  std::shared_ptr<ClientSession> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(client);
    if (it == sessions_.end()) return;
    closing = std::move(it->second);
    sessions_.erase(it);
  }
  // The session, its chain and its plug-ins go here, outside the lock.
}

std::shared_ptr<ClientSession> Bridge::session(int client, bool create) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(client);
    if (it != sessions_.end()) return it->second;
    if (!create) return nullptr;
  }
  std::string address;
  bool isLoopback = false;
  server_.clientInfo(client, address, isLoopback);
  auto made = std::make_shared<ClientSession>(*this, client, isLoopback);
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[client] = made;
  return made;
}

Bridge::PluginList Bridge::plugins() {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugins_;
}

Bridge::PluginList Bridge::rescan() {
  PluginList found =
      std::make_shared<const std::vector<ScannedPlugin>>(scanVst3Folders(opts_.extraFolders));
  std::lock_guard<std::mutex> lock(mutex_);
  plugins_ = found;
  return found;
}

bool Bridge::verifyToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairing_.verifyToken(token);
}

std::size_t Bridge::pairedDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairing_.clients().size();
}

Bridge::PairResult Bridge::pair(const std::string& code, const std::string& label) {
  PairResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = PairingThrottle::Clock::now();
    if (throttle_.locked(now, result.secondsLeft)) {
      result.outcome = PairResult::Outcome::lockedOut;
      return result;
    }
    result.token = pairing_.pair(code, label);
    if (result.token.empty()) {
      throttle_.wrongCode(now);
      result.outcome = PairResult::Outcome::wrongCode;
      return result;
    }
    throttle_.rightCode();
    result.outcome = PairResult::Outcome::paired;
  }
  result.saved = saveStore();
  return result;
}

bool Bridge::saveStore() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t wanted = ++storeWanted_;
  // Another thread is writing: it (or the one after it) writes this version too.
  storeSaved_.wait(lock, [&] { return !storeSaving_ || storeWritten_ >= wanted; });
  if (storeWritten_ >= wanted) return storeLastSaveOk_;
  storeSaving_ = true;
  while (storeWritten_ < storeWanted_) {
    const std::uint64_t version = storeWanted_;
    const std::string text = pairing_.storeText();
    lock.unlock();
    const bool ok = pairing_.saveText(text);
    lock.lock();
    storeWritten_ = version;
    storeLastSaveOk_ = ok;
    storeSaved_.notify_all();
  }
  storeSaving_ = false;
  storeSaved_.notify_all();
  return storeLastSaveOk_;
}

}  // namespace brellow
