#pragma once
// The bridge: the protocol between tablet clients and their processing chains.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/pairing.h"
#include "bridge/console_lines.h"
#include "bridge/pairing_guard.h"
#include "host/vst_scan.h"
#include "net/websocket_server.h"

namespace brellow {

class ClientSession;

// Owns the WebSocket server, the tables the clients share (the pairing store, the wrong-code
// throttle, the plug-in list) and one ClientSession per client that has sent a text message.
// Text messages are JSON requests answered with JSON replies; binary messages are audio blocks
// answered with the processed block.
//
// Threads: the server calls onOpen, onText, onBinary and onClose on the client's own thread,
// so one client's callbacks come one after another and different clients' at the same time. A
// session is touched only by its client's thread: its chain, its audio and its long
// operations (loading a chain, the self-test, a scan, an install) need no lock and hold up no
// other client. `mutex_` guards only the shared tables and the sessions map and is held only
// to read or swap them, never across a chain call, plug-in loading, a scan, a file write or a
// socket send. Replies go out from the client's own thread with no lock held.
class Bridge {
 public:
  // The plug-in list as one value: replaced whole by a scan, never changed in place, so a
  // reader keeps the list it took.
  using PluginList = std::shared_ptr<const std::vector<ScannedPlugin>>;

  // What the console shows once the bridge has started.
  struct ConsoleInfo {
    unsigned short port = 0;  // the port listened on (the system's choice for port 0)
    std::string pairingCode;
    std::size_t pairedDevices = 0;
    PluginList plugins;                     // in scan order
    std::vector<std::string> lanAddresses;  // this PC's IPv4 addresses but loopback, at start()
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
  std::string newPairingCode();

  // Plug-in editors open at once, for one client and for the whole bridge. A real plug-in's
  // editor costs about 12 MB, several threads and descriptors and often a display connection
  // of its own; at a few hundred the X server's table of clients is full, and a plug-in that
  // then finds no connection may crash the bridge (every other program on that display is
  // turned away too).
  static constexpr int kMaxEditorsPerClient = 4;
  static constexpr int kMaxEditors = 16;

 private:
  friend class ClientSession;

  // The outcome of a pairing attempt.
  struct PairResult {
    // lockedOut: this address, or everyone while codes are checked at most once per 10 s;
    // closed: pairing is closed until the PC's user asks for a new code.
    enum class Outcome { paired, wrongCode, lockedOut, closed } outcome = Outcome::wrongCode;
    std::string token;    // paired: the new token
    bool saved = false;   // paired: the store file holds it
    int secondsLeft = 0;  // lockedOut: until attempts are taken again
  };

  // Server callbacks (client threads).
  void onText(int client, const std::string& text);
  void onBinary(int client, std::span<unsigned char> data);
  void onClose(int client);

  // The client's session, made on first use when `create` is set; null otherwise.
  // The pointer stays valid on the client's own thread until its onClose.
  ClientSession* session(int client, bool create);

  // True for a client that needs no pairing code: one on this PC (127.0.0.1) that is a native
  // program (its handshake had no Origin) or a page the bridge itself served (its origin is
  // http://127.0.0.1:PORT, http://localhost:PORT, http://[::1]:PORT or http://A:PORT for a LAN
  // address A of this PC). A page from anywhere else pairs like a device on the network.
  bool pairedWithoutCode(const ClientInfo& client);

  // The shared tables, for the sessions. Each takes `mutex_` only to read or swap.
  const BridgeOptions& options() const { return opts_; }
  WebSocketServer& server() { return server_; }
  PluginList plugins();
  // Scans the plug-in folders on the calling thread (the modules load in scan processes, see
  // scanVst3Folders) and, once the scan has finished, replaces the list with the result.
  PluginList rescan();
  bool verifyToken(const std::string& token);
  std::size_t pairedDevices();
  // Checks `code` against the pairing code for a client at `address`, unless the pairing guard
  // refuses the attempt unchecked (see PairingGuard: the address's own lock-out, and the whole
  // bridge's budget of wrong codes). On success stores a new device, saves the store (see
  // saveStore) and shows the next code on the console. The console also hears, once each, when
  // wrong codes slow pairing down and when they close it.
  PairResult pair(const std::string& code, const std::string& label, const std::string& address);
  // The server's limits for a paired or unpaired client.
  void setPaired(int client, bool paired) { server_.setTrusted(client, paired); }

  // Takes one of the kMaxEditors places, atomically: two clients never both get the last.
  // False when every place is taken. Any client thread, no lock.
  bool reserveEditor();
  // Gives places back (`delta` < 0) or takes them without a limit: a session setting the
  // places it holds to the editors its chain has open. Any client thread, no lock.
  void adjustEditors(int delta) { openEditors_.fetch_add(delta); }
  // Writes the pairing store with every device paired so far. One client thread writes at a
  // time, with no lock held; a client that asks meanwhile waits (on its own thread) for a
  // write that includes its device. True when that write succeeded.
  bool saveStore();

  const BridgeOptions opts_;
  const std::uint64_t serial_;  // this bridge's number among those the process made
  WebSocketServer server_;

  RateLimitedConsole console_;  // its printer set before start

  // The host names the web page is served under; set by start() before the server runs.
  std::vector<std::string> webHosts_;

  // The editor places the sessions hold, all together (see reserveEditor). Declared before
  // the sessions, which give theirs back when they go. Windows that went away with their
  // display keep their places until their session counts again (its next "open_editor" or
  // "load_chain") or ends.
  std::atomic<int> openEditors_{0};

  std::mutex mutex_;
  std::vector<std::string> ownOrigins_;    // under mutex_: the origins of the bridge's own pages
  std::vector<std::string> lanAddresses_;  // under mutex_: as found by start()
  Pairing pairing_;  // under mutex_ (its file writes: by the one saving thread)
  PairingGuard pairingGuard_;  // under mutex_
  PluginList plugins_;                                      // under mutex_
  std::map<int, std::shared_ptr<ClientSession>> sessions_;  // under mutex_

  // Saving the store, under mutex_: the versions asked for and written, whether a thread is
  // writing now, and the outcome of the last write.
  std::condition_variable storeSaved_;
  std::uint64_t storeWanted_ = 0;
  std::uint64_t storeWritten_ = 0;
  bool storeSaving_ = false;
  bool storeLastSaveOk_ = true;
};

// True for a sample rate the bridge accepts: a finite number from 8000 to 384000 Hz.
bool validSampleRate(double hz);

// The bytes of base64 `text` (standard alphabet): decoding stops at the first "=", characters
// outside the alphabet (white space, line breaks, ...) are skipped, and bits that do not fill a
// last byte are dropped.
std::string base64Decode(const std::string& text);

}  // namespace brellow
