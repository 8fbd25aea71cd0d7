// The bridge: the server's callbacks, and the parts the clients share.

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

}  // namespace

bool validSampleRate(double hz) { return std::isfinite(hz) && hz >= 8000.0 && hz <= 384000.0; }

namespace {

ServerOptions serverOptions() {
  ServerOptions options;
  options.httpHeaders = webSecurityHeaders();
  return options;
}

// The client's close codes that mean "keep my session": 4000, going to reconnect. A connection
// that ends without a close from the client (0) dropped.
bool droppedOrComingBack(int peerCloseCode) { return peerCloseCode == 0 || peerCloseCode == 4000; }

}  // namespace

Bridge::Bridge(BridgeOptions options)
    : opts_(std::move(options)),
      server_(serverOptions()),
      pairing_(opts_.dataDir, console_),
      catalog_({.extraFolders = opts_.extraFolders, .childCommand = opts_.scanCommand}),
      sessions_(opts_.sessions) {}

Bridge::~Bridge() { stop(); }

bool Bridge::start(std::string& error) {
  catalog_.rescan();
  std::vector<std::string> lan = localIPv4Addresses();
  const std::string hostName = localHostName();
  TlsSetup tls;
  tlsMade_.clear();
  ServerNames names = pcNames(hostName, lan);
  for (const std::string& extra : opts_.tls.extraAddresses) names.ipAddresses.push_back(extra);
  if (!setUpTls(opts_.tls, opts_.dataDir, names, tls, tlsMade_, error))
    return false;
  server_.setTls(tls.config);
  // Read by client threads, which the server starts after this.
  webHosts_ = ownWebHosts(lan, hostName);
  webTrust_ = {tls.config != nullptr, std::move(tls.authorityPem), std::move(tls.fingerprint)};
  // A client that needs no code has the paired client's limits from its first message on.
  server_.onOpen = [this](int client) {
    ClientInfo info;
    if (server_.clientInfo(client, info) && pairedWithoutCode(info)) setPaired(client, true);
  };
  server_.onText = [this](int client, const std::string& text) { onText(client, text); };
  server_.onBinary = [this](int client, std::span<unsigned char> data) { onBinary(client, data); };
  server_.onClose = [this](int client, int peerCloseCode) { onClose(client, peerCloseCode); };
  server_.onHttp = [this](const ws::HttpRequest& request) {
    return answerHttp(request, webHosts_, webTrust_);
  };
  if (!server_.start(opts_.port, error)) return false;
  const std::string port = ":" + std::to_string(server_.port());
  Site site;
  std::vector<std::string> schemes = {"http://"};
  if (webTrust_.secure) schemes.push_back("https://");
  for (const std::string& scheme : schemes) {
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
      site.ownOrigins.push_back(scheme + host + port);
    for (const std::string& address : lan) site.ownOrigins.push_back(scheme + address + port);
  }
  site.lanAddresses = std::move(lan);
  std::lock_guard<std::mutex> lock(siteMutex_);
  site_ = std::move(site);
  return true;
}

void Bridge::stop() { server_.stop(); }

Bridge::Site Bridge::site() {
  std::lock_guard<std::mutex> lock(siteMutex_);
  return site_;
}

Bridge::ConsoleInfo Bridge::consoleInfo() {
  return {server_.port(),        pairing_.code(),       pairing_.deviceCount(),
          catalog_.current(),    site().lanAddresses,   webTrust_.secure,
          webTrust_.fingerprint, !webTrust_.authorityPem.empty(), tlsMade_};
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
      // The session is made by the first message that is an object with a readable "type". A
      // strong reference for the message's time: a hello may hand the connection to a session
      // kept for its device, and this one goes then.
      (void)message.value("type", std::string());
      const std::shared_ptr<ClientSession> s = session(client);
      s->onMessage(message);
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
  // The connection's own session, kept with it: no table, no lock on the audio path. A client
  // that has sent no text message has none: its audio comes back as it is.
  if (auto* s = static_cast<ClientSession*>(server_.contextHere(client))) {
    s->onAudio(data);
    return;
  }
  if (const std::size_t length = processAudio(data, nullptr))
    server_.sendBinary(client, data.data(), length);
}

void Bridge::onClose(int client, int peerCloseCode) {
  const std::shared_ptr<ClientSession> s = sessions_.find(client);
  const std::string token = s ? s->deviceToken() : std::string();
  if (!token.empty()) pairing_.seen(token);
  // A paired device's session waits for it when its connection dropped; a normal close ends it.
  const bool keep = s && droppedOrComingBack(peerCloseCode) && !token.empty() &&
                    pairing_.verifyToken(token);
  if (keep) s->detach();
  // What goes, goes here on this thread, outside every lock (the server drops its context
  // after this callback).
  const std::vector<SessionTable::Session> released = sessions_.closed(client, keep);
}

std::shared_ptr<ClientSession> Bridge::session(int client) {
  if (auto* here = static_cast<ClientSession*>(server_.contextHere(client)))
    return here->shared_from_this();
  ClientInfo info;
  server_.clientInfo(client, info);
  auto made = std::make_shared<ClientSession>(*this, client, info);
  sessions_.add(client, made);
  server_.setContext(client, made);
  return made;
}

bool Bridge::pairedWithoutCode(const ClientInfo& client) {
  if (!client.isLoopback) return false;
  if (!client.hasOrigin) return true;
  for (const std::string& own : site().ownOrigins)
    if (equalsIgnoringAsciiCase(client.origin, own)) return true;
  return false;
}

void Bridge::deviceSpoke(int client, const std::string& token) {
  sessions_.setDevice(client, token);
  pairing_.seen(token);
}

std::shared_ptr<ClientSession> Bridge::resume(const std::string& token, int client) {
  std::shared_ptr<ClientSession> kept = sessions_.resume(token, client);
  if (kept) server_.setContext(client, kept);
  return kept;
}

std::vector<Bridge::Device> Bridge::devices() {
  std::vector<Device> list;
  for (DeviceInfo& info : pairing_.devices()) {
    const int connections = sessions_.connections(info.token);
    list.push_back({std::move(info), connections});
  }
  return list;
}

bool Bridge::forgetDevice(const std::string& id) {
  DeviceInfo forgotten;
  bool saved = false;
  if (!pairing_.forget(id, forgotten, saved)) return false;
  SessionTable::Forgotten gone = sessions_.forget(forgotten.token);
  for (const int client : gone.connections) server_.closeClient(client, 4001, "forgotten");
  return true;  // its kept sessions go here, outside every lock
}

bool Bridge::reserveEditor() {
  int open = openEditors_.load();
  do {
    if (open >= kMaxEditors) return false;
  } while (!openEditors_.compare_exchange_weak(open, open + 1));
  return true;
}

}  // namespace brellow
