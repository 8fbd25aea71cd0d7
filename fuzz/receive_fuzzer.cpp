// Feeds arbitrary bytes to a connection's receive loop (MessageReader) as the server's client
// thread runs it: the size limits by pairing state, which the input switches as it goes (as the
// bridge trusts a connection once it pairs), fragments with control frames in between, and close
// handling. Checks that every message delivered keeps to the limits in force when its last frame
// came, whatever the fragments before it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/memory_source.h"
#include "net/websocket_protocol.h"

using namespace brellow;

namespace {

// The server's limits, scaled down so that short inputs reach them.
constexpr ws::MessageReader::Limits kUntrusted{64, 1024};
constexpr ws::MessageReader::Limits kTrusted{1024, 65536};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte: the read size; the second: from which event on the connection is trusted
  // (255: never).
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  fuzz::MemorySource source(input, fuzz::chunkSize(data[0]));
  ws::MessageReader reader(source);
  const unsigned trustAt = data[1];
  for (unsigned event = 0;; ++event) {
    const ws::MessageReader::Limits& limits = event >= trustAt ? kTrusted : kUntrusted;
    const ws::MessageReader::Event got = reader.next(limits);
    const std::size_t length = reader.message().size();
    switch (got) {
      case ws::MessageReader::Event::text:
        if (length > limits.text) std::abort();
        break;
      case ws::MessageReader::Event::binary:
        if (length > limits.binary) std::abort();
        break;
      case ws::MessageReader::Event::ping:
        // A control frame counts as text and is never longer than its own frame.
        if (length > limits.text) std::abort();
        break;
      case ws::MessageReader::Event::frame:
        break;
      case ws::MessageReader::Event::tooBig:  // the server closes with 1009 here
      case ws::MessageReader::Event::close:
      case ws::MessageReader::Event::ended:
        return 0;
    }
  }
}
