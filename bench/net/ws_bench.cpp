// WebSocket round-trip benchmark: our server with an echo owner against an echo server on
// Boost.Beast, both in this process on free loopback ports, driven by the same client with
// audio-block-sized binary messages (8 + 4096 bytes: 512 stereo float frames), with 1 and 8
// connections. With --bridge PROGRAM the real brellow-bridge joins them: started on a free
// port, it echoes the blocks through its audio path (no chain loaded). Rounds rotate between
// the servers so that drifts of a shared machine hit all alike. With --endpoint PORT it
// measures only ws://127.0.0.1:PORT instead.
//
// Usage: brellow-ws-bench [--rounds N] [--messages N] [--bridge PROGRAM] [--endpoint PORT]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/bridge_program.h"
#include "bench/net/beast_echo_server.h"
#include "bench/net/round_trip_client.h"
#include "net/websocket_server.h"

using namespace brellow;
using namespace brellow::bench;

namespace {

struct Settings {
  int rounds = 3;
  int messages = 10000;  // timed round trips per connection and round
  unsigned short endpoint = 0;
  std::string bridge;  // path of brellow-bridge, when it is to be measured too
};

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--bridge") {
      settings.bridge = argv[++i];
      continue;
    }
    int value = std::atoi(argv[++i]);
    if (value <= 0) return false;
    if (arg == "--rounds") {
      settings.rounds = value;
    } else if (arg == "--messages") {
      settings.messages = value;
    } else if (arg == "--endpoint" && value <= 65535) {
      settings.endpoint = static_cast<unsigned short>(value);
    } else {
      return false;
    }
  }
  return true;
}

void printRow(int connections, const char* name, const RoundTripSummary& s) {
  std::printf("%11d  %-8s %9.1f %9.1f %9.1f %10.0f\n", connections, name, s.p50Us, s.p99Us, s.maxUs,
              s.messagesPerSecond);
}

void printHeader() {
  std::printf("connections  server     p50 us    p99 us    max us     msgs/s\n");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--messages N] [--bridge PROGRAM] [--endpoint PORT]\n",
                 argv[0]);
    return 2;
  }
  const std::vector<unsigned char> message = audioBlockMessage(512, 2);
  const int connectionCounts[] = {1, 8};
  std::string error;

  std::printf("WebSocket round trips of %zu-byte binary messages, %d rounds x %d per connection\n",
              message.size(), settings.rounds, settings.messages);

  if (settings.endpoint != 0) {
    printHeader();
    for (int connections : connectionCounts) {
      std::vector<RoundTripResult> runs(static_cast<std::size_t>(settings.rounds));
      for (auto& run : runs) {
        RoundTripOptions options;
        options.port = settings.endpoint;
        options.connections = connections;
        options.messagesPerConnection = settings.messages;
        options.message = message;
        if (!measureRoundTrips(options, run, error)) {
          std::fprintf(stderr, "%s\n", error.c_str());
          return 1;
        }
      }
      printRow(connections, "endpoint", summarize(runs));
    }
    return 0;
  }

  WebSocketServer ours;
  ours.onBinary = [&ours](int id, std::span<unsigned char> bytes) { ours.sendBinary(id, bytes); };
  ours.onText = [&ours](int id, const std::string& text) { ours.sendText(id, text); };
  if (!ours.start(0, error)) {
    std::fprintf(stderr, "brellow server: %s\n", error.c_str());
    return 1;
  }
  BeastEchoServer beast;
  if (!beast.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  // The servers measured, in the order they take their turns.
  struct Server {
    const char* name;
    unsigned short port;
  };
  std::vector<Server> servers = {{"brellow", ours.port()}, {"beast", beast.port()}};
  BridgeProgram bridge;
  if (!settings.bridge.empty()) {
    BridgeLaunch launch;
    launch.program = settings.bridge;
    std::string error;
    if (!bridge.start(launch, error)) {
      std::fprintf(stderr, "bridge: %s\n", error.c_str());
      return 1;
    }
    servers.push_back({"bridge", bridge.port()});
  }

  // summaries[c][s]: connection count c, server s.
  std::vector<std::vector<RoundTripSummary>> summaries;
  for (int connections : connectionCounts) {
    std::vector<std::vector<RoundTripResult>> runs(servers.size());
    for (int round = 0; round < settings.rounds; ++round) {
      for (std::size_t turn = 0; turn < servers.size(); ++turn) {
        const std::size_t s = (turn + static_cast<std::size_t>(round)) % servers.size();
        RoundTripOptions options;
        options.port = servers[s].port;
        options.connections = connections;
        options.messagesPerConnection = settings.messages;
        options.message = message;
        RoundTripResult run;
        if (!measureRoundTrips(options, run, error)) {
          std::fprintf(stderr, "%s: %s\n", servers[s].name, error.c_str());
          return 1;
        }
        runs[s].push_back(std::move(run));
      }
    }
    summaries.emplace_back();
    for (const auto& serverRuns : runs) summaries.back().push_back(summarize(serverRuns));
  }
  bridge.stop();
  ours.stop();
  beast.stop();

  printHeader();
  for (std::size_t c = 0; c < summaries.size(); ++c)
    for (std::size_t s = 0; s < servers.size(); ++s)
      printRow(connectionCounts[c], servers[s].name, summaries[c][s]);
  std::printf("\n");
  const auto& one = summaries[0];
  const auto& eight = summaries[1];
  for (std::size_t s = 0; s < servers.size(); ++s) {
    if (s == 1) continue;  // Beast is the reference
    std::printf(
        "%s / beast: 1 connection p50 %.2f, p99 %.2f (lower is better); "
        "8 connections msgs/s %.2f (higher is better)\n",
        servers[s].name, one[s].p50Us / one[1].p50Us, one[s].p99Us / one[1].p99Us,
        eight[s].messagesPerSecond / eight[1].messagesPerSecond);
  }
  return 0;
}
