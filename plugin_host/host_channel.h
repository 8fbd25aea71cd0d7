#pragma once
// What the bridge and a plug-in host process share: the block of shared memory the audio
// crosses in, and the framing of the control messages on the host's standard input and output.
//
// One block crosses per audio block each way: the bridge writes the samples and a new request
// number, the host runs the whole chain over them in place and answers with the same number.
// Each side waits for the other's number with a WordSignal (a futex on Linux, an event on
// Windows); nothing on the audio path allocates, nor goes through a pipe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/chain.h"

namespace brellow::hosting {

// The most frames that cross at once; longer blocks cross in pieces of this size.
inline constexpr int kMaxFrames = Chain::kLargeBlockFrames;

// The shared memory's layout. Written by both processes: each field says who writes it.
struct SharedBlock {
  std::atomic<std::uint32_t> request{0};  // bridge: the number of the block it asks for
  std::atomic<std::uint32_t> reply{0};    // host: the number of the last block it finished
  // Host: the slot whose plug-in it is calling (a block, or a control call), -1 outside one.
  // Read by the bridge after the host died or hung, to put that down to its plug-in.
  std::atomic<std::int32_t> activeSlot{-1};
  // Host: set when a display connection was lost: an end that follows is the display's doing
  // (a plug-in's own connection to it may end the process), not that of the plug-in running.
  std::atomic<std::uint32_t> displayLost{0};
  // Host: bit i is set once slot i passes audio through for good (a plug-in threw, or its
  // output failed), and in failedOutputs when it was the output (not finite in a row).
  std::atomic<std::uint64_t> failedSlots{0};
  std::atomic<std::uint64_t> failedOutputs{0};
  // Host: the host's own lines about plug-ins, for the bridge's console: line n (counting from
  // 0) in lines[n % kLines], zero-terminated; linesWritten counts them (the bridge reads up to
  // it, the last kLines at most).
  static constexpr int kLines = 16;
  static constexpr int kLineBytes = 512;
  std::atomic<std::uint32_t> linesWritten{0};
  char lines[kLines][kLineBytes];
  std::uint32_t frames = 0;    // bridge: of the block asked for, at most kMaxFrames
  std::uint32_t channels = 0;  // bridge: 1 or 2
  // Channel c's samples from samples[c * kMaxFrames]: the block in, then the block out.
  float samples[2 * kMaxFrames];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "the shared counters must work across processes");

// The largest control message, in bytes.
inline constexpr std::uint32_t kMaxMessageBytes = 64u << 20;

// One control message as it goes on the pipe: its length as four bytes, little-endian, then
// its bytes (JSON text).
std::string frameMessage(std::string_view message);

// Collects control messages from the bytes of a pipe.
class MessageFramer {
 public:
  // Appends bytes read from the pipe.
  void add(std::string_view bytes) { buffer_.append(bytes); }
  // Takes the next whole message into `message`: true when there was one. `broken` is set when
  // the stream announces a message over kMaxMessageBytes (nothing more can be read from it).
  bool next(std::string& message, bool& broken);

 private:
  std::string buffer_;
};

}  // namespace brellow::hosting
