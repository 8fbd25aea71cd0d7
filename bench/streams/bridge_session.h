#pragma once
// The bridge's messages as a tablet sends them, over the benchmark's own client: hello, the
// podcast preset, audio blocks, request/reply exchanges, and many connections made ready to
// stream at once. Everything here runs on the calling thread and waits up to a deadline.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/streams/ws_client.h"

namespace brellow::bench {

using json = nlohmann::json;

// The "load_chain" message of the program's podcast preset (gate, EQ, dynamic EQ, compressor,
// maximiser) at 48 kHz. Each plug-in name gets `namePrefix` in front: a prefix that no installed
// plug-in has makes the bridge put its built-in processor for the slot's id there.
json podcastPreset(const std::string& namePrefix = std::string());

// An audio block message: frames and channels (u32 little-endian each), then planar float32
// samples of a fixed test signal (three sines and a little noise, peaks near -20 dBFS).
std::vector<unsigned char> audioBlockMessage(std::uint32_t frames, std::uint32_t channels);

// What the bridge said about the chain it loaded (from "chain_loaded").
struct ChainInfo {
  std::string mode;  // "vst" when any slot holds a real plug-in, else "basic"
  int vstSlots = 0;
  int builtinSlots = 0;
};

// Opens `count` connections to 127.0.0.1:`port`; each sends "hello" and `loadChain`, all at
// once, and waits for "hello_ok" and "chain_loaded". On success `clients` holds them in order
// and `chain` describes the first one's chain. false with `error` naming the connection that
// failed (an "error" reply, a broken connection or `deadlineNs` passing); `clients` then holds
// the connections opened so far.
bool openSessions(unsigned short port, int count, const json& loadChain, std::int64_t deadlineNs,
                  std::vector<std::unique_ptr<WsClient>>& clients, ChainInfo& chain,
                  std::string& error);

// Sends the text message `request` and waits for a reply whose "type" is one of `replyTypes`,
// skipping other messages. false with `error` set on an "error" reply, a broken connection or
// `deadlineNs` passing (the connection is then failed).
bool exchange(WsClient& client, const std::string& request,
              std::initializer_list<std::string_view> replyTypes, std::int64_t deadlineNs,
              json& reply, std::string& error);

ChainInfo chainInfo(const json& chainLoaded);

// Closes every connection (close frame, then the socket).
void closeAll(std::vector<std::unique_ptr<WsClient>>& clients);

}  // namespace brellow::bench
