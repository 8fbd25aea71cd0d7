#pragma once
// The bridge: the protocol between tablet clients and their processing chains.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_options.h"
#include "bridge/pairing.h"
#include "bridge/pairing_throttle.h"
#include "chain/chain.h"
#include "host/vst_scan.h"
#include "net/websocket_server.h"

namespace brellow {

using json = nlohmann::json;

// Owns the WebSocket server, the pairing store, the list of scanned plug-ins and one Session
// per client. Text messages are JSON requests answered with JSON replies; binary messages are
// audio blocks answered with the processed block.
//
// Threads: the server calls onText, onBinary and onClose on the client's own thread, so one
// client's callbacks come one after another and different clients' at the same time. `mutex_`
// serialises all message handling, every chain call (audio included), session removal and
// every access to `pairing_` and `plugins_` after start(). The server's locks nest inside it.
class Bridge {
 public:
  // What the console shows once the bridge has started.
  struct ConsoleInfo {
    std::string pairingCode;
    std::size_t pairedDevices = 0;
    std::vector<ScannedPlugin> plugins;  // in scan order
  };

  // Copies the options, loads the pairing store from `options.dataDir` and draws a pairing
  // code. The server stays idle until start().
  explicit Bridge(BridgeOptions options);
  // Stops the server first, so that no callback runs while the members are destroyed.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Scans the plug-in folders, installs the server callbacks and listens on opts.port. False
  // with the server's error text when listening fails.
  bool start(std::string& error);
  // Stops the server; returns once no callback can reach the bridge any more. Call from the
  // owner's thread, never from a callback.
  void stop();

  // The current pairing code, the number of paired devices and the plug-in list. Any thread.
  ConsoleInfo consoleInfo();

 private:
  // One client's state. Owned by `sessions_`; destroying it destroys its chain.
  struct Session {
    bool paired = false;          // may use the messages behind the pairing gate
    bool chainLoaded = false;     // `chain` holds a successfully loaded chain
    std::string clientName;       // "client" of the last "hello"
    Chain chain;                  // this client's own chain
    double sampleRate = 48000.0;  // Hz, from "hello" and "load_chain"
    std::string mode = "live";    // free label, echoed by "mode_ok"
    int rpc = 0;                  // request id of the message being handled; 0 outside one
  };

  // Replaces `plugins_` with a fresh scan. Inside message handlers it runs under `mutex_`.
  void rescan();

  // Server callbacks (client threads; they take `mutex_` themselves).
  void onText(int client, const std::string& text);
  void onBinary(int client, const std::vector<unsigned char>& data);
  void onClose(int client);

  // Session lookup, pairing gate and dispatch of one parsed message. Throws the JSON library's
  // errors for messages of the wrong shape; onText turns them into error replies.
  void onTextDispatch(int client, const json& message);

  // Reply senders; call with `mutex_` held. Replies carry the session's "_rpc" when it is set.
  void sendJson(int client, const json& reply);
  void sendError(int client, const std::string& message);

  // "vst" when a chain is loaded and one of its slots holds a real VST3 plug-in, else "basic".
  std::string modeOf(const Session& session) const;
  // One {"id","name","status","channels"} object per slot of the session's chain.
  json slotsJson(const Session& session) const;

  void handleHello(int client, Session& session, const json& message, bool isLoopback);
  void handlePairAttempt(int client, Session& session, const json& message);
  void handleLoadChain(int client, Session& session, const json& message);
  void handleSetParam(int client, Session& session, const json& message);
  void handleSetMode(int client, Session& session, const json& message);
  void handleStatus(int client, Session& session);
  void handleScan(int client);
  void handleSelfTest(int client, Session& session);
  void handleOpenEditor(int client, Session& session, const json& message);
  void handleInstall(int client, const json& message);
  json pluginsJson() const;

  BridgeOptions opts_;
  WebSocketServer server_;
  Pairing pairing_;
  std::vector<ScannedPlugin> plugins_;  // last scan's order
  std::mutex mutex_;
  std::map<int, Session> sessions_;
  PairingThrottle throttle_;  // under `mutex_`
};

// Appends `value` to `bytes`, least significant byte first.
void writeU32(std::vector<unsigned char>& bytes, std::uint32_t value);

// True for a sample rate the bridge accepts: a finite number from 8000 to 384000 Hz.
bool validSampleRate(double hz);

// The bytes of base64 `text` (standard alphabet): decoding stops at the first "=", characters
// outside the alphabet (white space, line breaks, ...) are skipped, and bits that do not fill a
// last byte are dropped.
std::string base64Decode(const std::string& text);

}  // namespace brellow
