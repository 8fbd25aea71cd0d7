// The bridge's audio path in one process: a session streaming 512-frame stereo blocks through
// the built-in podcast chain allocates nothing once it has seen a block of that size, from
// the frame's arrival through processing to the reply. Every allocation of the process is
// counted (tests/support/allocation_count.cpp), the test's own client included, which reuses
// its buffers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "tests/support/allocation_count.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_support.h"

namespace brellow {
namespace {

using json = nlohmann::json;
using test::clientFrame;

constexpr int kFrames = 512;

// A block of `kFrames` stereo frames as a client sends it: header and samples, masked.
std::string audioFrame() {
  std::string payload(8 + 8 * kFrames, '\0');
  const std::uint32_t header[2] = {kFrames, 2};
  std::memcpy(payload.data(), header, sizeof header);
  for (int i = 0; i < 2 * kFrames; ++i) {
    const float x = 0.3f * std::sin(0.05f * static_cast<float>(i));
    std::memcpy(payload.data() + 8 + 4 * i, &x, 4);
  }
  return clientFrame(true, 2, payload);
}

// Sends `frame` and reads the whole reply into `reply` (its size fixed beforehand).
void roundTrip(test::RawClient& client, const std::string& frame, std::string& reply) {
  ASSERT_TRUE(client.socket().send(frame.data(), frame.size()));
  std::size_t got = 0;
  while (got < reply.size()) {
    const long n = client.socket().receive(reply.data() + got, reply.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
}

TEST(AudioPath, AllocatesNothingPerBlockOnceABlockOfThatSizeWasSeen) {
  test::TempDir data;
  test::ScopedEnv noPlugins("VST3_PATH", data.str());
  BridgeOptions options;
  options.port = 0;
  options.dataDir = data.str();
  options.mock = true;
  Bridge bridge(options);
  std::string error;
  ASSERT_TRUE(bridge.start(error)) << error;

  test::RawClient client(bridge.consoleInfo().port);
  client.handshake();
  int opcode = 0;
  client.send(clientFrame(true, 1, R"({"type":"hello"})"));
  EXPECT_EQ(json::parse(client.readFrame(opcode))["type"], "hello_ok");
  // The podcast chain of built-ins, the equaliser and the de-esser as left/right pairs.
  client.send(clientFrame(true, 1, R"({"type":"load_chain","plugins":[
    {"id":"zgt2","params":{"Threshold":-40}}, {"id":"zeq2","channel":"L"},
    {"id":"zmdq","channel":"L","params":{"Threshold":-18}}, {"id":"zcp2"}, {"id":"zmx2"}]})"));
  EXPECT_EQ(json::parse(client.readFrame(opcode))["type"], "chain_loaded");

  const std::string frame = audioFrame();
  std::string reply(4 + 8 + 8 * kFrames, '\0');  // server header (126 + 16-bit length) first
  const long first = test::allocationCount();
  roundTrip(client, frame, reply);  // sizes the buffers: the counter sees the server's threads
  EXPECT_GT(test::allocationCount() - first, 0);
  ASSERT_EQ(static_cast<unsigned char>(reply[0]), 0x82);

  const long before = test::allocationCount();
  for (int block = 0; block < 200; ++block) roundTrip(client, frame, reply);
  EXPECT_EQ(test::allocationCount() - before, 0);
  bridge.stop();
}

}  // namespace
}  // namespace brellow
