#pragma once
// One client's state and the handlers of its messages.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/plugin_install.h"
#include "chain/chain.h"
#include "net/websocket_server.h"

namespace brellow {

class Bridge;
struct PresetContext;
struct ScannedPlugin;

// A client of the bridge: its pairing, its chain and the mode label, and the handlers of its
// text and binary messages.
//
// Threads: every member function runs on the thread of the connection the session serves (the
// server delivers one client's messages one after another), so the session takes no lock; a
// session kept after its connection dropped is driven by no thread until a new connection takes
// it up (Bridge::resume), from then on by that one's. What it shares with other clients it
// reaches through the bridge, whose parts lock for it; it sends its replies itself with no lock
// held.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  using json = nlohmann::json;

  // The longest client name kept from a "hello" (longer ones are cut at a character).
  static constexpr std::size_t kMaxNameBytes = 256;

  // The session of client `client`; see Bridge::pairedWithoutCode for who needs no code.
  ClientSession(Bridge& bridge, int client, const ClientInfo& info);
  // Closes the chain's editors (with its plug-ins), then gives their places back to the bridge.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // A parsed JSON message: the envelope ("type", "_rpc"), "hello", the pairing gate and the
  // dispatch to the handlers. Throws the JSON library's errors for messages of the wrong
  // shape; the bridge turns them into error replies.
  void onMessage(const json& message);

  // An audio block (the whole binary message): processed in place by the chain, when one is
  // loaded, and sent back; see processAudio.
  void onAudio(std::span<unsigned char> data);

  // The token of the paired device this session speaks for ("" for none: not paired, or
  // paired without a code on the PC itself).
  const std::string& deviceToken() const { return deviceToken_; }
  // The connection ended while the session is kept for its device: it serves none until a new
  // one takes it up.
  void detach() { client_ = 0; }

 private:
  // Replies. Each carries "_rpc" while a request with a non-zero "_rpc" is handled. Text
  // that is not UTF-8 (a plug-in's name, a folder's) goes out as U+FFFD.
  void reply(json message);
  // Records a change of pairing, and gives the server's limits for it.
  void setPaired(bool paired);
  void error(const std::string& message);

  // A hello; `resumed`: the hello that took this kept session up.
  void handleHello(const json& message, bool resumed = false);
  // The session, taken up by connection `client` (whose hello asked to resume it), answers that
  // hello.
  void takeUp(int client, const std::string& address, const json& hello, int rpc);
  void handlePair(const json& message);
  void handleDevices();
  void handleForgetDevice(const json& message);
  void handleLoadChain(const json& message);
  // Builds `chain` from `preset`: a chain that names installed plug-ins in a host process of
  // this client's own (see HostedChain), others here. False with `failure` set as loadPreset.
  bool loadChain(const json& preset, PresetContext& context, Chain& chain, std::string& failure,
                 json& warnings);
  void handleSetParam(const json& message);
  void handleSetMode(const json& message);
  void handleStatus();
  void handleGetParams(const json& message);
  void handleGetPresets();
  void handleGetChain();
  void handleLevel(const json& message);
  void handleNewPairingCode();
  void handleScan();
  void handleSelfTest();
  void handleOpenEditor(const json& message);
  void handleInstall(const json& message);

  // Sets the places this session holds among the bridge's open editors to the number of
  // editors its chain has open now: after an editor opened, after another chain replaced the
  // old one (whose editors closed with it), and before a limit is checked (a window that went
  // away with its display frees its place here).
  void countEditors();

  // "vst" when a chain is loaded and one of its slots holds a real VST3 plug-in, else "basic".
  std::string mode() const;
  // One {"id","name","status","channels"} object per slot of the chain.
  json slots() const;

  Bridge& bridge_;
  int client_;                    // the connection served; 0 while kept without one
  std::string address_;           // the client's IPv4 address
  const bool pairedWithoutCode_;  // see Bridge::pairedWithoutCode
  std::string deviceToken_;       // see deviceToken()

  bool paired_ = false;          // may use the messages behind the pairing gate
  bool chainLoaded_ = false;     // chain_ holds a successfully loaded chain
  std::string clientName_;       // "client" of the last "hello"
  Chain chain_;                  // this client's own chain
  double sampleRate_ = 48000.0;  // Hz, from "hello" and "load_chain"
  std::string mode_ = "live";    // free label, echoed by "mode_ok"
  int editorsCounted_ = 0;       // places held among the bridge's open editors
  int rpc_ = 0;                  // request id of the message being handled; 0 outside one
  // The files of an install whose last piece has not come yet; removed with the session when
  // it never comes.
  InstallFiles installFiles_;
};

// Answers an audio block in place: `data` holds u32 frames, u32 channels (1 or 2) and planar
// float32 samples, little-endian. A malformed block (shorter than 8 bytes, another channel
// count, fewer sample bytes than announced) gets no reply: returns 0. Otherwise runs the
// samples through `chain` (when not null) where they are and returns the length of the reply,
// 8 + 4 x frames x channels bytes from the start of `data` (bytes beyond it are ignored).
std::size_t processAudio(std::span<unsigned char> data, Chain* chain);

// The plug-in list as the replies carry it: [{"name": ..., "path": ...}, ...].
nlohmann::json pluginsJson(const std::vector<ScannedPlugin>& plugins);

}  // namespace brellow
