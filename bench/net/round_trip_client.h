#pragma once
// A WebSocket round-trip load client (Boost.Beast, blocking, one thread per connection) that
// measures any ws://host:port endpoint answering each binary message with one binary message
// of the same size: an echo server, or the bridge answering audio blocks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brellow::bench {

struct RoundTripOptions {
  std::string host = "127.0.0.1";  // IPv4 address in dotted text
  unsigned short port = 0;
  int connections = 1;  // each on a thread of its own, all sending at once
  int messagesPerConnection = 10000;
  int warmupPerConnection = 500;       // round trips per connection before timing starts
  std::vector<unsigned char> message;  // sent back to back, the next once the answer is in
};

struct RoundTripResult {
  std::vector<double> latenciesUs;  // one per timed round trip, in microseconds
  double seconds = 0;               // from the first timed send to the last timed answer
  std::size_t messages = 0;         // timed round trips over all connections
};

// Connects, upgrades, warms up, then runs the timed round trips on every connection and
// closes them. Returns false with `error` set when a connection fails or an answer is not a
// binary message of the message's size; `result` then holds nothing useful.
bool measureRoundTrips(const RoundTripOptions& options, RoundTripResult& result,
                       std::string& error);

struct RoundTripSummary {
  double p50Us = 0;
  double p99Us = 0;
  double maxUs = 0;
  double messagesPerSecond = 0;
};

// Pools the latencies of several runs and divides their messages by their summed time.
RoundTripSummary summarize(const std::vector<RoundTripResult>& runs);

// One audio block as the bridge takes it: frames and channels (u32 little-endian each), then
// planar float32 samples (a quiet sine), e.g. 512 stereo frames make 8 + 4096 bytes.
std::vector<unsigned char> audioBlockMessage(std::uint32_t frames, std::uint32_t channels);

}  // namespace brellow::bench
