/*
 * Builds the messages of a streaming session, brings many connections to the point where they can
 * stream, and runs single request/reply exchanges. openSessions() connects the clients one after
 * another, queues the hello and chain messages on all of them, then serves them from one poll()
 * loop until each has its chain. exchange() waits on a single client instead. Both waits skip
 * binary messages and end at once on an "error" reply.
 */
#include "bench/streams/bridge_session.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>

#include "preset/builtin_presets.h"

namespace brellow::bench {

namespace {

// The reply a connection in openSessions() still needs: hello_ok, then chain_loaded, then none. A
// stage only moves forward.
enum class Stage { Hello, Chain, Ready };

// Falls back to the whole reply as JSON text when "message" is missing or not a string, so the
// bridge's reason is never lost.
std::string replyError(const json& reply) {
  const auto message = reply.find("message");
  return "bridge answered error: " + (message != reply.end() && message->is_string()
                                          ? message->get<std::string>()
                                          : reply.dump());
}

// Shifting makes the bytes little-endian on any host: 512 (0x200) becomes 00 02 00 00.
void writeU32(unsigned char* to, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) to[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

json podcastPreset(const std::string& namePrefix) {
  // The program's own podcast preset: gate, equaliser and de-esser as left/right pairs,
  // compressor, limiter.
  json preset = builtinPreset("podcast");
  preset["type"] = "load_chain";
  // The same rate as in the hello of openSessions() and in the time step of audioBlockMessage();
  // change them together.
  preset["sample_rate"] = 48000;
  for (json& plugin : preset["plugins"])
    plugin["name"] = namePrefix + plugin["name"].get<std::string>();
  return preset;
}

std::vector<unsigned char> audioBlockMessage(std::uint32_t frames, std::uint32_t channels) {
  // Starting the product with a size_t keeps it from wrapping in 32 bits.
  std::vector<unsigned char> message(8 + std::size_t{4} * frames * channels);
  writeU32(message.data(), frames);
  writeU32(message.data() + 4, channels);
  std::uint32_t noise = 0x12345678u;  // a fixed LCG: every run sends the same samples
  for (std::uint32_t c = 0; c < channels; ++c) {
    const double shift = 0.7 * c;  // the right channel a little out of phase
    for (std::uint32_t f = 0; f < frames; ++f) {
      const double t = f / 48000.0;
      noise = noise * 1664525u + 1013904223u;
      // The upper 24 bits divided by 2^23 lie in [0, 2), so the noise lies in [-0.004, 0.004).
      const double hiss = (static_cast<double>(noise >> 8) / 8388608.0 - 1.0) * 0.004;
      const double sample = 0.05 * std::sin(2 * std::numbers::pi * 220 * t + shift) +
                            0.03 * std::sin(2 * std::numbers::pi * 1000 * t + 2 * shift) +
                            0.015 * std::sin(2 * std::numbers::pi * 3150 * t + 3 * shift) + hiss;
      const float value = static_cast<float>(sample);
      // Planar order: with 512 frames, channel 1 starts at byte 8 + 4 * 512 = 2056. memcpy writes
      // the float's bytes without treating the byte buffer as floats.
      std::memcpy(message.data() + 8 + 4 * (std::size_t{c} * frames + f), &value, 4);
    }
  }
  return message;
}

// Needs a JSON object, since value() throws on other types; openSessions() passes only replies
// whose "type" it has read. A slot with any status but "vst", or none, counts as built-in.
ChainInfo chainInfo(const json& chainLoaded) {
  ChainInfo info;
  info.mode = chainLoaded.value("mode", std::string("?"));
  const auto slots = chainLoaded.find("slots");
  if (slots != chainLoaded.end() && slots->is_array()) {
    for (const json& slot : *slots) {
      if (slot.is_object() && slot.value("status", std::string()) == "vst")
        ++info.vstSlots;
      else
        ++info.builtinSlots;
    }
  }
  return info;
}

bool openSessions(unsigned short port, int count, const json& loadChain, std::int64_t deadlineNs,
                  std::vector<std::unique_ptr<WsClient>>& clients, ChainInfo& chain,
                  std::string& error) {
  clients.clear();
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<WsClient>();
    if (!client->open(port, deadlineNs)) {
      error = "connection " + std::to_string(i + 1) + ": " + client->error();
      return false;
    }
    clients.push_back(std::move(client));
  }
  const std::string helloText =
      json{{"type", "hello"}, {"client", "bench"}, {"sample_rate", 48000}}.dump();
  const std::string loadText = loadChain.dump();
  for (int i = 0; i < count; ++i) {
    // Both messages are queued without waiting for hello_ok, so the stages below track replies,
    // not what may be sent.
    clients[i]->queueText(helloText);
    clients[i]->queueText(loadText);
  }

  // All connections wait together; the bridge answers them in its own order.
  std::vector<Stage> stages(clients.size(), Stage::Hello);
  int ready = 0;
  std::vector<pollfd> polled;
  std::vector<std::size_t> which;
  while (ready < count) {
    polled.clear();
    which.clear();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // Ready connections leave the poll set, so polled[k] is not always client k; `which` maps it
      // back.
      if (stages[i] == Stage::Ready) continue;
      WsClient& client = *clients[i];
      const short events = client.pendingOutput() > 0 ? POLLIN | POLLOUT : POLLIN;
      polled.push_back({client.fd(), events, 0});
      which.push_back(i);
    }
    const std::int64_t left = deadlineNs - nowNs();
    if (left <= 0) {
      error = std::to_string(count - ready) + " of " + std::to_string(count) +
              " connections got no chain_loaded in time";
      return false;
    }
    // Rounded up, so that less than a millisecond left does not become a zero time-out that spins.
    // The cap of 1000 ms also keeps the value within an int.
    const int timeout = static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 1000));
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    for (std::size_t k = 0; k < polled.size(); ++k) {
      const std::size_t i = which[k];
      WsClient& client = *clients[i];
      const std::string where = "connection " + std::to_string(i + 1) + ": ";
      if ((polled[k].revents & POLLOUT) != 0) client.flush();
      if ((polled[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) client.receive();
      WsMessage message;
      // Stops at Ready, leaving later messages in the client for whoever streams on it next.
      while (stages[i] != Stage::Ready && client.nextMessage(message)) {
        if (message.binary) continue;
        const json reply = json::parse(message.text(), nullptr, false);
        // Text that is not valid JSON parses to a discarded value, not an exception, and ends up
        // with an empty type that matches nothing.
        const std::string type = reply.is_object() ? reply.value("type", std::string()) : "";
        if (type == "error") {
          error = where + replyError(reply);
          return false;
        }
        if (stages[i] == Stage::Hello && type == "hello_ok") stages[i] = Stage::Chain;
        // A chain_loaded that comes before hello_ok is ignored, as the stage is still Hello.
        if (stages[i] == Stage::Chain && type == "chain_loaded") {
          stages[i] = Stage::Ready;
          if (++ready == 1) chain = chainInfo(reply);
        }
      }
      // Checked after the messages are used up, so a final reply read together with the
      // connection's end still counts.
      if (stages[i] != Stage::Ready && client.failed()) {
        error = where + client.error();
        return false;
      }
    }
  }
  return true;
}

bool exchange(WsClient& client, const std::string& request,
              std::initializer_list<std::string_view> replyTypes, std::int64_t deadlineNs,
              json& reply, std::string& error) {
  client.queueText(request);
  WsMessage message;
  while (client.waitMessage(message, deadlineNs)) {
    if (message.binary) continue;
    reply = json::parse(message.text(), nullptr, false);
    const std::string type = reply.is_object() ? reply.value("type", std::string()) : "";
    if (type == "error") {
      error = replyError(reply);
      return false;
    }
    // Other types are passed over, but `reply` is overwritten by each text message, so it is
    // meaningful only when this returns true.
    if (std::find(replyTypes.begin(), replyTypes.end(), type) != replyTypes.end()) return true;
  }
  error = client.error();
  return false;
}

void closeAll(std::vector<std::unique_ptr<WsClient>>& clients) {
  for (auto& client : clients) client->close();
  clients.clear();
}

}  // namespace brellow::bench
