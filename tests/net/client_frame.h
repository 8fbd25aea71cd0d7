#pragma once
// WebSocket frames as a client writes them, built byte by byte here rather than with the code
// under test.

#include <cstdint>
#include <string>

namespace brellow::test {

// One frame: FIN, opcode, the length in its shortest form and, unless `masked` is false, a
// fixed masking key with the payload masked by it.
inline std::string clientFrame(bool fin, int opcode, const std::string& payload,
                               bool masked = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const int maskBit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out += static_cast<char>(maskBit | static_cast<int>(n));
  } else if (n <= 65535) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < n; ++i)
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}

}  // namespace brellow::test
