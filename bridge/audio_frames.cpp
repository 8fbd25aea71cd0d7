// Audio blocks: binary messages of u32 frames, u32 channels and planar float32 samples, all
// little-endian, answered with one message of the same layout.

#include <bit>
#include <cstring>

#include "bridge/bridge.h"

namespace brellow {

static_assert(std::endian::native == std::endian::little,
              "audio frames are little-endian and copied as they are");

namespace {

std::uint32_t readU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void writeU32(std::vector<unsigned char>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<unsigned char>(value >> shift));
}

void Bridge::onBinary(int client, const std::vector<unsigned char>& data) {
  // A malformed block gets no reply and leaves the connection open.
  if (data.size() < 8) return;
  const std::uint32_t channels = readU32(data.data() + 4);
  if (channels != 1 && channels != 2) return;
  const std::uint32_t frames = readU32(data.data());
  const std::uint64_t samples = static_cast<std::uint64_t>(frames) * channels;
  if (data.size() < 8 + 4 * samples) return;  // the size bounds frames: no overflow below

  std::vector<float> input(samples);
  std::vector<float> output(samples, 0.0f);
  if (samples > 0) std::memcpy(input.data(), data.data() + 8, sizeof(float) * samples);
  float* in[2] = {input.data(), input.data() + (channels == 2 ? frames : 0)};
  float* out[2] = {output.data(), output.data() + (channels == 2 ? frames : 0)};

  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(client);
    if (it != sessions_.end() && it->second.chainLoaded) {
      it->second.chain.process(in, out, static_cast<int>(frames), static_cast<int>(channels));
    } else {
      output = input;  // echoed bit for bit
    }
  }

  std::vector<unsigned char> reply;
  reply.reserve(8 + sizeof(float) * samples);
  writeU32(reply, frames);
  writeU32(reply, channels);
  const auto* bytes = reinterpret_cast<const unsigned char*>(output.data());
  reply.insert(reply.end(), bytes, bytes + sizeof(float) * samples);
  server_.sendBinary(client, reply);
}

}  // namespace brellow
