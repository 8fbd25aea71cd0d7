// Feeds arbitrary bytes to the frame reader and the message assembly, as the server's client
// thread does, and checks that every frame read has exactly its announced length, that only
// over-long frames are refused, and that a header the server writes reads back the same.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/memory_source.h"
#include "net/websocket_protocol.h"

using namespace brellow;

namespace {

// Encodes a server frame header for a length taken from the input and reads it back.
void checkHeaderRoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = length << 8 | data[1 + i];
  length %= 70000;  // every length form, while keeping each run fast
  const std::uint8_t opcode = data[0] & 0x0F;
  std::array<std::uint8_t, 10> header{};
  std::size_t headerSize = ws::encodeFrameHeader(opcode, length, header);
  std::string stream(reinterpret_cast<const char*>(header.data()), headerSize);
  stream.append(length, '\x42');
  fuzz::MemorySource source(stream, fuzz::chunkSize(data[0]));
  ws::FrameReader reader(source);
  ws::FrameHeader read;
  ws::Payload payload;
  if (reader.next(read, payload) != ws::FrameReader::Result::frame) std::abort();
  if (!read.fin || read.masked || read.opcode != opcode || read.length != length) std::abort();
  if (payload.size() != length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  checkHeaderRoundTrip(data, size);

  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::MemorySource source(input, fuzz::chunkSize(data[0]));
  ws::FrameReader reader(source);
  ws::MessageAssembler assembler;
  ws::FrameHeader header;
  ws::Payload payload;
  for (;;) {
    ws::FrameReader::Result result = reader.next(header, payload);
    if (result == ws::FrameReader::Result::tooLong) {
      if (header.length <= ws::kMaxFramePayload) std::abort();
      break;
    }
    if (result == ws::FrameReader::Result::ended) break;
    if (payload.size() != header.length) std::abort();
    if (assembler.onFrame(header.fin, header.opcode, payload) ==
        ws::MessageAssembler::Action::close) {
      break;
    }
  }
  return 0;
}
