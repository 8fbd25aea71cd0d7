// Audio blocks: binary messages of u32 frames, u32 channels and planar float32 samples, all
// little-endian, answered with one message of the same layout, processed where it arrived.

#include <bit>
#include <cstdint>

#include "bridge/bridge.h"
#include "bridge/client_session.h"

namespace brellow {

static_assert(std::endian::native == std::endian::little,
              "audio frames are little-endian and processed as they are");

namespace {

std::uint32_t readU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::size_t processAudio(std::span<unsigned char> data, Chain* chain) {
  // A malformed block gets no reply and leaves the connection open.
  if (data.size() < 8) return 0;
  const std::uint32_t channels = readU32(data.data() + 4);
  if (channels != 1 && channels != 2) return 0;
  const std::uint32_t frames = readU32(data.data());
  const std::uint64_t samples = static_cast<std::uint64_t>(frames) * channels;
  const std::uint64_t length = 8 + 4 * samples;
  if (data.size() < length) return 0;  // the size bounds frames: no overflow below

  if (chain != nullptr && samples > 0) {
    // The samples sit 8 bytes into the buffer, which the server aligns for any type, so they
    // are aligned for floats.
    auto* first = reinterpret_cast<float*>(data.data() + 8);
    float* planes[2] = {first, first + (channels == 2 ? frames : 0)};
    chain->process(planes, planes, static_cast<int>(frames), static_cast<int>(channels));
  }
  return static_cast<std::size_t>(length);
}

void ClientSession::onAudio(std::span<unsigned char> data) {
  // Whenever a chain is loaded the audio goes through it, whatever the pairing or mode label;
  // otherwise it comes back bit for bit.
  if (const std::size_t length = processAudio(data, chainLoaded_ ? &chain_ : nullptr))
    bridge_.server().sendBinary(client_, data.data(), length);
}

}  // namespace brellow
