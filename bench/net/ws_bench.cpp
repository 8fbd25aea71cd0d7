// WebSocket round-trip benchmark: our server with an echo owner against an echo server on
// Boost.Beast, both in this process on free loopback ports, driven by the same client with
// audio-block-sized binary messages (8 + 4096 bytes: 512 stereo float frames), with 1 and 8
// connections. Rounds alternate between the servers so that drifts of a shared machine hit
// both alike. With --endpoint PORT it measures only ws://127.0.0.1:PORT instead.
//
// Usage: brellow-ws-bench [--rounds N] [--messages N] [--endpoint PORT]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beast_echo_server.h"
#include "round_trip_client.h"
#include "websocket_server.h"

using namespace brellow;
using namespace brellow::bench;

namespace {

struct Settings {
  int rounds = 3;
  int messages = 10000;  // timed round trips per connection and round
  unsigned short endpoint = 0;
};

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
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
  std::printf("%11d  %-8s %9.1f %9.1f %9.1f %10.0f\n", connections, name, s.p50Us, s.p99Us,
              s.maxUs, s.messagesPerSecond);
}

void printHeader() {
  std::printf("connections  server     p50 us    p99 us    max us     msgs/s\n");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fprintf(stderr, "usage: %s [--rounds N] [--messages N] [--endpoint PORT]\n", argv[0]);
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
  ours.onBinary = [&ours](int id, const std::vector<unsigned char>& bytes) {
    ours.sendBinary(id, bytes);
  };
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

  struct Row {
    int connections;
    RoundTripSummary ours;
    RoundTripSummary beast;
  };
  std::vector<Row> rows;
  for (int connections : connectionCounts) {
    std::vector<RoundTripResult> oursRuns;
    std::vector<RoundTripResult> beastRuns;
    for (int round = 0; round < settings.rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool oursTurn = (turn == 0) == (round % 2 == 0);
        RoundTripOptions options;
        options.port = oursTurn ? ours.port() : beast.port();
        options.connections = connections;
        options.messagesPerConnection = settings.messages;
        options.message = message;
        RoundTripResult run;
        if (!measureRoundTrips(options, run, error)) {
          std::fprintf(stderr, "%s: %s\n", oursTurn ? "brellow" : "beast", error.c_str());
          return 1;
        }
        (oursTurn ? oursRuns : beastRuns).push_back(std::move(run));
      }
    }
    rows.push_back({connections, summarize(oursRuns), summarize(beastRuns)});
  }
  ours.stop();
  beast.stop();

  printHeader();
  for (const auto& row : rows) {
    printRow(row.connections, "brellow", row.ours);
    printRow(row.connections, "beast", row.beast);
  }
  const Row& one = rows[0];
  const Row& eight = rows[1];
  std::printf("\nbrellow / beast: 1 connection p50 %.2f, p99 %.2f (lower is better); "
              "8 connections msgs/s %.2f (higher is better)\n",
              one.ours.p50Us / one.beast.p50Us, one.ours.p99Us / one.beast.p99Us,
              eight.ours.messagesPerSecond / eight.beast.messagesPerSecond);
  return 0;
}
