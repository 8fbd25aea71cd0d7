#pragma once
// The load generator: audio blocks streamed in real time on many connections at once, from one
// thread with epoll, and the round trip of every block. Connection i of N sends a block every
// period, i/N of a period after connection 0, whether or not its earlier blocks have come back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/streams/ws_client.h"

namespace brellow::bench {

struct StreamPlan {
  std::int64_t periodNs = 10'666'667;    // between two blocks of one connection (512 / 48 kHz)
  std::int64_t startNs = 0;              // connection 0's first block (nowNs() clock)
  std::int64_t sendEndNs = INT64_MAX;    // no block is due at or after this
  std::int64_t drainNs = 2'000'000'000;  // how long replies are awaited after the last send
  // A connection with this many blocks awaiting replies skips its due blocks (counted as
  // skipped, never answered) until replies bring it below again.
  std::size_t maxInFlight = 200;
};

// One due block. Times are nowNs() nanoseconds; -1 where there is none.
struct BlockRecord {
  std::int64_t dueNs = 0;
  std::int64_t sentNs = -1;     // handed to the socket; -1 when skipped
  std::int64_t repliedNs = -1;  // its reply read in full; -1 when none came
};

struct ConnectionRun {
  std::vector<BlockRecord> blocks;  // in due order
  std::size_t skipped = 0;          // blocks not sent: too many in flight or the connection broken
  std::size_t badReplies = 0;       // binary replies of another size than the block sent
  std::size_t strayReplies = 0;     // binary replies with no block awaiting one
  std::size_t textMessages = 0;     // text messages received while streaming (ignored)
  std::string error;                // why the connection broke; empty when it did not
};

struct StreamRun {
  std::vector<ConnectionRun> connections;  // in the order of the clients
  double generatorCpuSeconds = 0;          // this thread's CPU time while streaming
  double wallSeconds = 0;                  // from the plan's start to the end of the drain
};

// Streams `block` (a whole audio block message) on every client by `plan`, on the calling
// thread, until `sendEndNs` or until `stop` (may be null) turns true, then waits for the
// outstanding replies for up to `drainNs`. The clients must be open and idle; their sockets
// stay open. Every wait is bounded, so it returns by sendEndNs (or stop) + drainNs.
void streamBlocks(const std::vector<WsClient*>& clients, const std::vector<unsigned char>& block,
                  const StreamPlan& plan, const std::atomic<bool>* stop, StreamRun& run);

// Figures over the blocks of a time window. A block is late when its reply came more than
// `lateAfterNs` after it was sent, or never (skipped blocks included).
struct BlockStats {
  std::size_t blocks = 0;
  std::size_t late = 0;
  std::size_t unanswered = 0;  // sent but no reply, plus skipped
  double p50Ms = 0;            // round trips of the answered blocks, in milliseconds
  double p99Ms = 0;
  double maxMs = 0;
  double maxLagMs = 0;  // the generator's worst delay from a block's due time to its send

  double latePercent() const { return blocks ? 100.0 * late / blocks : 0; }
};

// Blocks due in [fromNs, toNs). With `inFlightToo`, also the earlier ones still awaiting their
// reply at `fromNs` (those whose round trip a stall starting then lengthens).
BlockStats summarizeBlocks(const StreamRun& run, std::int64_t fromNs, std::int64_t toNs,
                           std::int64_t lateAfterNs, bool inFlightToo);

}  // namespace brellow::bench
