#pragma once
// The bridge: the protocol between tablet clients and their processing chains.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/console_lines.h"
#include "bridge/pairing_service.h"
#include "bridge/plugin_catalog.h"
#include "bridge/session_table.h"
#include "bridge/web_answers.h"
#include "net/websocket_server.h"

namespace brellow {

class ClientSession;

// Owns the WebSocket server and the parts the clients share, each with its own state and lock:
// pairing (PairingService), the installed plug-ins (PluginCatalog), the sessions
// (SessionTable), the bridge's own addresses and origins. One ClientSession per client that has
// sent a text message; a paired device's session outlives a dropped connection for a while (see
// SessionTable) and is taken up again by a hello that asks to resume it. Text messages are JSON
// requests answered with JSON replies; binary messages are audio blocks answered with the
// processed block.
//
// Threads: the server calls onOpen, onText, onBinary and onClose on the client's own thread, so
// one client's callbacks come one after another and different clients' at the same time. A
// session is driven by the thread of the connection it serves (a resumed session, by its new
// connection's), and its connection's thread keeps it as the server's context for that
// connection, where its callbacks find it without a table or a lock. Other threads reach a
// session only through the session table, by a strong reference. No lock is held across a
// chain call, plug-in loading, a scan, a file write or a socket send.
class Bridge {
 public:
  using PluginList = PluginCatalog::List;

  // What the console shows once the bridge has started.
  struct ConsoleInfo {
    unsigned short port = 0;  // the port listened on (the system's choice for port 0)
    std::string pairingCode;
    std::size_t pairedDevices = 0;
    PluginList plugins;                     // in scan order
    std::vector<std::string> lanAddresses;  // this PC's IPv4 addresses but loopback, at start()
    // The secure side: on, its fingerprint ("AB:CD:..."), whether it is of the bridge's own
    // authority (else of the user's certificate), and what start() made for it.
    bool secure = false;
    std::string fingerprint;
    bool ownAuthority = false;
    std::vector<std::string> tlsMade;
  };

  // Copies the options, loads the pairing store from `options.dataDir` and draws a pairing
  // code. The server stays idle until start().
  explicit Bridge(BridgeOptions options);
  // Stops the server first, so that no callback runs while the members are destroyed.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Where the bridge prints lines for the PC's user while it runs ("New pairing code: ..."):
  // the bridge's console thread calls it, one line at a time with no lock held. Lines that
  // clients cause come at most one per 10 s (see RateLimitedConsole). Set before start(); none
  // by default.
  void setConsole(std::function<void(const std::string& line)> print) {
    console_.setPrint(std::move(print));
  }

  // Scans the plug-in folders, installs the server callbacks and listens on opts.port. False
  // with the server's error text when listening fails.
  bool start(std::string& error);
  // Stops the server; returns once no callback can reach the bridge any more. Call from the
  // owner's thread, never from a callback.
  void stop();

  // The port, pairing code, number of paired devices and plug-in list. Any thread.
  ConsoleInfo consoleInfo();

  // The PC's user asks for a new pairing code (Enter on the console, or the PC's own page):
  // the old code stops working, pairing opens again after wrong codes closed it, and the console
  // shows "New pairing code: NNNNNN" at once. Returns the new code. Any thread.
  std::string newPairingCode() { return pairing_.newCode(); }

  // Plug-in editors open at once, for one client and for the whole bridge. A real plug-in's
  // editor costs about 12 MB, several threads and descriptors and often a display connection
  // of its own; at a few hundred the X server's table of clients is full, and a plug-in that
  // then finds no connection may crash the bridge (every other program on that display is
  // turned away too).
  static constexpr int kMaxEditorsPerClient = 4;
  static constexpr int kMaxEditors = 16;

 private:
  friend class ClientSession;

  // Server callbacks (client threads).
  void onText(int client, const std::string& text);
  void onBinary(int client, std::span<unsigned char> data);
  void onClose(int client, int peerCloseCode);

  // The session of `client`, made on first use; on the client's own thread.
  std::shared_ptr<ClientSession> session(int client);

  // True for a client that needs no pairing code: one on this PC (127.0.0.1) that is a native
  // program (its handshake had no Origin) or a page the bridge itself served (its origin is
  // http://127.0.0.1:PORT, http://localhost:PORT, http://[::1]:PORT or http://A:PORT for a LAN
  // address A of this PC). A page from anywhere else pairs like a device on the network.
  bool pairedWithoutCode(const ClientInfo& client);

  // For the sessions.
  const BridgeOptions& options() const { return opts_; }
  WebSocketServer& server() { return server_; }
  PairingService& pairing() { return pairing_; }
  PluginList plugins() const { return catalog_.current(); }
  PluginList rescan() { return catalog_.rescan(); }
  // The server's limits for a paired or unpaired client.
  void setPaired(int client, bool paired) { server_.setTrusted(client, paired); }
  // Connection `client` (on its own thread) spoke for the device with `token` (a valid one).
  void deviceSpoke(int client, const std::string& token);
  // The session kept for the device with `token`, taken up by connection `client` (on its own
  // thread): from now on the connection's session. Null when none is kept.
  std::shared_ptr<ClientSession> resume(const std::string& token, int client);
  // The paired devices, with the connections that speak for each now.
  struct Device {
    DeviceInfo info;
    int connections = 0;
  };
  std::vector<Device> devices();
  // Forgets device `id`: its connections are closed at once (close code 4001 "forgotten"),
  // its kept sessions released, and it leaves the store (saved at once). False when there is no
  // such device.
  bool forgetDevice(const std::string& id);

  // Takes one of the kMaxEditors places, atomically: two clients never both get the last.
  // False when every place is taken. Any client thread, no lock.
  bool reserveEditor();
  // Gives places back (`delta` < 0) or takes them without a limit: a session setting the
  // places it holds to the editors its chain has open. Any client thread, no lock.
  void adjustEditors(int delta) { openEditors_.fetch_add(delta); }

  // The bridge's own addresses and the origins of its pages, known once it listens.
  struct Site {
    std::vector<std::string> ownOrigins;
    std::vector<std::string> lanAddresses;
  };
  Site site();

  const BridgeOptions opts_;
  WebSocketServer server_;
  RateLimitedConsole console_;  // its printer set before start
  PairingService pairing_;
  PluginCatalog catalog_;

  // The host names the web page is served under; set by start() before the server runs.
  std::vector<std::string> webHosts_;
  // Set in start(), before the server's threads; read-only afterwards.
  WebTrust webTrust_;
  std::vector<std::string> tlsMade_;

  std::mutex siteMutex_;
  Site site_;  // under siteMutex_: set by start() once the port is known

  // The editor places the sessions hold, all together (see reserveEditor). Declared before
  // the sessions, which give theirs back when they go. Windows that went away with their
  // display keep their places until their session counts again (its next "open_editor" or
  // "load_chain") or ends.
  std::atomic<int> openEditors_{0};

  // Declared last: the sessions go first, while what they use is still there.
  SessionTable sessions_;
};

// True for a sample rate the bridge accepts: a finite number from 8000 to 384000 Hz.
bool validSampleRate(double hz);

// The bytes of base64 `text` (standard alphabet): decoding stops at the first "=", characters
// outside the alphabet (white space, line breaks, ...) are skipped, and bits that do not fill a
// last byte are dropped.
std::string base64Decode(const std::string& text);

}  // namespace brellow
