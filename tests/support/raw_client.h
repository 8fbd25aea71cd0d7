#pragma once
// A WebSocket client on raw bytes for the server tests: the exact bytes of the handshake and of
// frames as a client writes them, built here rather than with the code under test. Needs the
// net library (its socket layer).

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "net/socket.h"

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

inline const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline const std::string kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
inline const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

inline std::string upgradeRequest(const std::string& keyLine = "Sec-WebSocket-Key: " + kKey) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         keyLine + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A TCP client on raw bytes.
class RawClient {
 public:
  explicit RawClient(unsigned short port, const std::string& localAddress = "") {
    std::string error;
    sock_ = brellow::connectTcp4("127.0.0.1", port, localAddress, error);
    EXPECT_TRUE(sock_.valid()) << error;
  }

  bool send(const std::string& bytes) { return sock_.send(bytes.data(), bytes.size()); }

  // Up to `count` bytes: fewer only when the connection ends first.
  std::string read(std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      long n = sock_.receive(out.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // Everything until the server ends the connection.
  std::string readToEnd() {
    std::string out;
    char buffer[4096];
    for (;;) {
      long n = sock_.receive(buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The server's answer to a request: up to its blank line (the server sends nothing after it
  // unless asked).
  std::string readAnswer() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string byte = read(1);
      if (byte.empty()) break;
      out += byte;
    }
    return out;
  }

  void handshake() {
    ASSERT_TRUE(send(upgradeRequest()));
    ASSERT_EQ(readAnswer(), kSwitching);
  }

  // The payload of the next frame from the server (unmasked, unfragmented), its opcode in
  // `opcode`; empty with opcode -1 when the connection ends first.
  std::string readFrame(int& opcode) {
    opcode = -1;
    const std::string head = read(2);
    if (head.size() < 2) return {};
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      const std::string bytes = read(extra);
      if (bytes.size() < extra) return {};
      length = 0;
      for (char b : bytes) length = length << 8 | static_cast<unsigned char>(b);
    }
    std::string payload = read(static_cast<std::size_t>(length));
    if (payload.size() == length) opcode = static_cast<unsigned char>(head[0]) & 0x0F;
    return payload;
  }

  Socket& socket() { return sock_; }

 private:
  Socket sock_;
};

}  // namespace brellow::test
