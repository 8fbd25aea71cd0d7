// The bridge: the server's callbacks, the sessions and the tables the clients share.

#include "bridge/bridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "bridge/client_session.h"
#include "bridge/json_number.h"
#include "bridge/web_answers.h"
#include "platform/ascii.h"
#include "platform/net_addresses.h"

namespace brellow {

using json = nlohmann::json;

namespace {

// JSON nested deeper than this is refused before any tree is built.
constexpr int kMaxJsonDepth = 64;

// A first look at a text message, in one pass without building anything: whether it is JSON,
// how deeply it nests, and the number of a top-level "_rpc", so that even a refused message
// is answered with its request id.
struct FirstLook : nlohmann::json_sax<json> {
  int depth = 0;
  int deepest = 0;
  bool rpcNext = false;  // the value that follows is the top-level "_rpc"
  std::optional<json> rpc;

  bool value(json number) {
    if (rpcNext && number.is_number()) rpc = std::move(number);
    rpcNext = false;
    return true;
  }
  bool open() {
    rpcNext = false;
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return --depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t& name) override {
    rpcNext = depth == 1 && name == "_rpc";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// Bridges in this process, numbered as they are made. The cache below names its bridge by
// this number, which no later bridge takes again (an address may be).
std::atomic<std::uint64_t> bridgesMade{0};

// The session the calling thread looked up last. A client's callbacks all run on its own
// thread and only its onClose removes its session, so on the audio path this finds the
// session without the shared lock and map. Plain values only: a thread-local with a destructor
// is not safe at thread exit on every platform (MinGW's emulated TLS).
struct LastSession {
  std::uint64_t bridge = 0;
  int client = 0;
  ClientSession* session = nullptr;
};
thread_local LastSession lastSession;

}  // namespace

bool validSampleRate(double hz) { return std::isfinite(hz) && hz >= 8000.0 && hz <= 384000.0; }

namespace {

ServerOptions serverOptions() {
  ServerOptions options;
  options.httpHeaders = webSecurityHeaders();
  return options;
}

}  // namespace

Bridge::Bridge(BridgeOptions options)
    : opts_(std::move(options)),
      serial_(++bridgesMade),
      server_(serverOptions()),
      pairing_(opts_.dataDir),
      plugins_(std::make_shared<const std::vector<ScannedPlugin>>()) {}

Bridge::~Bridge() { stop(); }

bool Bridge::start(std::string& error) {
  rescan();
  std::vector<std::string> lan = localIPv4Addresses();
  // Read by client threads, which the server starts after this.
  webHosts_ = ownWebHosts(lan, localHostName());
  // A client that needs no code has the paired client's limits from its first message on.
  server_.onOpen = [this](int client) {
    ClientInfo info;
    if (server_.clientInfo(client, info) && pairedWithoutCode(info)) setPaired(client, true);
  };
  server_.onText = [this](int client, const std::string& text) { onText(client, text); };
  server_.onBinary = [this](int client, std::span<unsigned char> data) { onBinary(client, data); };
  server_.onClose = [this](int client) { onClose(client); };
  server_.onHttp = [this](const ws::HttpRequest& request) {
    return answerHttp(request, webHosts_);
  };
  if (!server_.start(opts_.port, error)) return false;
  const std::string port = ":" + std::to_string(server_.port());
  std::vector<std::string> origins;
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
    origins.push_back("http://" + std::string(host) + port);
  for (const std::string& address : lan) origins.push_back("http://" + address + port);
  std::lock_guard<std::mutex> lock(mutex_);
  ownOrigins_ = std::move(origins);
  lanAddresses_ = std::move(lan);
  return true;
}

void Bridge::stop() { server_.stop(); }

Bridge::ConsoleInfo Bridge::consoleInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {server_.port(), pairing_.code(), pairing_.clients().size(), plugins_, lanAddresses_};
}

void Bridge::onText(int client, const std::string& text) {
  json message;
  std::string failure;
  FirstLook look;
  if (!json::sax_parse(text, &look)) {
    failure = "bad JSON";
  } else if (look.deepest > kMaxJsonDepth) {
    failure = "bad message: JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    if (look.rpc) message = {{"_rpc", *look.rpc}};  // for the reply's request id
  } else {
    message = json::parse(text);
  }
  if (failure.empty()) {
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
  }
  // The error answers the request id too, when the message had a readable one.
  json reply = {{"type", "error"}, {"message", failure}};
  if (message.is_object()) {
    const auto rpc = message.find("_rpc");
    if (rpc != message.end() && rpc->is_number() && toInt32(*rpc) != 0)
      reply["_rpc"] = toInt32(*rpc);
  }
  server_.sendText(client, reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Bridge::onBinary(int client, std::span<unsigned char> data) {
  // A client that has sent no text message has no session: its audio comes back as it is.
  if (ClientSession* s = session(client, false)) {
    s->onAudio(data);
    return;
  }
  if (const std::size_t length = processAudio(data, nullptr))
    server_.sendBinary(client, data.data(), length);
}

void Bridge::onClose(int client) {
  if (lastSession.bridge == serial_ && lastSession.client == client) lastSession = {};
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

ClientSession* Bridge::session(int client, bool create) {
  if (lastSession.bridge == serial_ && lastSession.client == client) return lastSession.session;
  ClientSession* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(client);
    if (it != sessions_.end()) found = it->second.get();
  }
  if (!found) {
    if (!create) return nullptr;
    ClientInfo info;
    server_.clientInfo(client, info);
    auto made = std::make_shared<ClientSession>(*this, client, info);
    found = made.get();
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[client] = std::move(made);
  }
  lastSession = {serial_, client, found};
  return found;
}

bool Bridge::pairedWithoutCode(const ClientInfo& client) {
  if (!client.isLoopback) return false;
  if (!client.hasOrigin) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& own : ownOrigins_)
    if (equalsIgnoringAsciiCase(client.origin, own)) return true;
  return false;
}

Bridge::PluginList Bridge::plugins() {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugins_;
}

Bridge::PluginList Bridge::rescan() {
  PluginList found = std::make_shared<const std::vector<ScannedPlugin>>(
      scanVst3Folders({.extraFolders = opts_.extraFolders, .childCommand = opts_.scanCommand}));
  std::lock_guard<std::mutex> lock(mutex_);
  plugins_ = found;
  return found;
}

bool Bridge::reserveEditor() {
  int open = openEditors_.load();
  do {
    if (open >= kMaxEditors) return false;
  } while (!openEditors_.compare_exchange_weak(open, open + 1));
  return true;
}

bool Bridge::verifyToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairing_.verifyToken(token);
}

std::size_t Bridge::pairedDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairing_.clients().size();
}

Bridge::PairResult Bridge::pair(const std::string& code, const std::string& label,
                                const std::string& address) {
  PairResult result;
  std::string line;  // for the console, once the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = PairingGuard::Clock::now();
    const PairingGuard::Admission admission = pairingGuard_.admit(address, now);
    switch (admission.verdict) {
      case PairingGuard::Verdict::check:
        break;
      case PairingGuard::Verdict::addressLocked:
      case PairingGuard::Verdict::slowed:
        result.outcome = PairResult::Outcome::lockedOut;
        result.secondsLeft = admission.secondsLeft;
        return result;
      case PairingGuard::Verdict::closed:
        result.outcome = PairResult::Outcome::closed;
        return result;
    }
    result.token = pairing_.pair(code, label);
    if (result.token.empty()) {
      result.outcome = PairResult::Outcome::wrongCode;
      switch (pairingGuard_.wrongCode(address, now)) {
        case PairingGuard::Change::none:
          return result;
        case PairingGuard::Change::slowed:
          line = "Pairing slowed down after 20 wrong codes: one code per 10 s";
          break;
        case PairingGuard::Change::closed:
          line = "Pairing closed after 100 wrong codes; press Enter for a new code";
          break;
      }
    } else {
      pairingGuard_.paired(address);
      result.outcome = PairResult::Outcome::paired;
      line = "New pairing code: " + pairing_.code();
    }
  }
  const bool codeLine = result.outcome == PairResult::Outcome::paired;
  console_.post(codeLine ? RateLimitedConsole::Kind::code : RateLimitedConsole::Kind::state,
                std::move(line));
  if (codeLine) result.saved = saveStore();
  return result;
}

std::string Bridge::newPairingCode() {
  std::string code;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pairing_.replaceCode();
    pairingGuard_.reopen();
    code = pairing_.code();
  }
  console_.postNow(RateLimitedConsole::Kind::code, "New pairing code: " + code);
  return code;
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
