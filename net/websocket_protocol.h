#pragma once
// The WebSocket protocol as plain functions and small state machines over bytes, with no
// socket: the HTTP upgrade request and its answers, SHA-1 and base64 for the accept value, the
// frame header encoding, and the frame reader and message assembly that the server's client
// threads run. Everything here is deterministic and owns no OS resource, so the tests and the
// fuzzers drive it from memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brellow::ws {

// An upgrade request whose header block (through the blank line) does not fit in this many
// bytes is dropped without an answer.
inline constexpr std::size_t kMaxRequestBytes = 65536;

// The handshake request is read from the socket in pieces of at most this many bytes.
inline constexpr std::size_t kRequestReadBytes = 4096;

// The largest frame payload read, in bytes (64 MiB); a longer frame ends the connection.
inline constexpr std::uint64_t kMaxFramePayload = 67108864;

// The complete answer to a request that is not a WebSocket upgrade (47 bytes).
inline constexpr std::string_view kBadRequestResponse =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Where the handshake and the frames come from: the socket in the server, memory in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes (size > 0) into `buffer`, blocking until at least one is there.
  // Returns the count (> 0), 0 at the end of the stream, or a negative value on an error.
  virtual long read(void* buffer, std::size_t size) = 0;
};

// ---- Handshake ----

// Reads the upgrade request from `source` in pieces of at most kRequestReadBytes into
// `request` until it holds the blank line "\r\n\r\n". Returns false when the stream ends or
// fails first, or when no blank line ends within the first kMaxRequestBytes bytes. Bytes read
// after the blank line are left in `request`.
bool readRequest(ByteSource& source, std::string& request);

// What the server makes of an upgrade request.
struct HandshakeRequest {
  bool accepted = false;  // a key was found and the request asks for "upgrade: websocket"
  std::string key;        // the Sec-WebSocket-Key value as received, letter case kept
};

// Looks for the first "sec-websocket-key:" (any letter case, anywhere in `request`), skips the
// spaces and tabs after the colon and takes the text up to the next "\r\n" or the end; blanks
// after the value stay in the key. The request is accepted when that key is not empty and
// "upgrade: websocket" (any letter case, exactly one space) occurs anywhere. Nothing else is
// looked at.
HandshakeRequest parseHandshake(std::string_view request);

// SHA-1 digest (20 bytes) of `data`.
std::array<std::uint8_t, 20> sha1(std::string_view data);

// Standard base64 with "=" padding.
std::string base64(const std::uint8_t* data, std::size_t size);

// The Sec-WebSocket-Accept value for `key`: base64 of the SHA-1 of the key followed by the
// protocol's fixed GUID (28 characters).
std::string acceptValue(std::string_view key);

// The complete "101 Switching Protocols" answer for `key`.
std::string switchingProtocolsResponse(std::string_view key);

// ---- Frames ----

// Writes the header of an unmasked frame with FIN set, opcode `opcode` and a payload of
// `length` bytes into `out`: the length in 1, 3 or 9 bytes after the first byte (up to 125,
// up to 65535, above). Returns the header size: 2, 4 or 10 bytes.
std::size_t encodeFrameHeader(std::uint8_t opcode, std::uint64_t length,
                              std::array<std::uint8_t, 10>& out);

// One received frame's header. The three reserved bits are ignored.
struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;  // payload bytes
};

// Reads whole frames from a byte source. Headers and small payloads are read ahead into a
// 16 KiB buffer of its own (one read usually brings a whole audio-block frame); larger
// payloads go straight into the caller's buffer.
class FrameReader {
 public:
  enum class Result {
    frame,    // `header` and `payload` hold the next frame
    ended,    // the source ended or failed in the middle of a frame or between frames
    tooLong,  // the header announced more than kMaxFramePayload bytes; nothing more is read
  };

  explicit FrameReader(ByteSource& source) : source_(source) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next frame. On `frame`, `payload` is resized to exactly the payload's length
  // (its capacity is reused) and holds it unmasked; unmasked frames are taken as they are.
  Result next(FrameHeader& header, std::vector<std::uint8_t>& payload);

 private:
  // Makes at least `count` (<= the buffer's size) bytes available in the read-ahead buffer.
  bool fill(std::size_t count);

  ByteSource& source_;
  std::array<std::uint8_t, 16384> buffer_{};
  std::size_t begin_ = 0;  // first unread byte in buffer_
  std::size_t end_ = 0;    // one past the last byte read into buffer_
};

// Turns frames into messages and control actions, one per frame.
// Control frames (close, ping, pong) are recognised by opcode alone, whatever their FIN bit,
// and do not disturb a message being assembled. A data frame without FIN starts a new
// assembly (dropping one in progress); continuations extend it, and the one with FIN completes
// it. A continuation while nothing is assembled is ignored. A text or binary frame with FIN is
// delivered at once, also in the middle of an assembly, which then carries on. Messages with
// another opcode (3 to 7, 11 to 15) are ignored. No size limit beyond the frame's own.
class MessageAssembler {
 public:
  enum class Action {
    none,    // nothing to do
    text,    // `data` holds a complete text message
    binary,  // `data` holds a complete binary message
    pong,    // answer with a pong carrying `data` (the ping's payload)
    close,   // answer with an empty close frame and end the connection
  };

  // Takes one frame's payload in `data`; on text and binary `data` is replaced by the whole
  // message. `data` may be left empty or with any content on other actions.
  Action onFrame(bool fin, std::uint8_t opcode, std::vector<std::uint8_t>& data);

 private:
  std::vector<std::uint8_t> assembly_;
  bool assembling_ = false;
  std::uint8_t opcode_ = 0;  // opcode of the message being assembled
};

}  // namespace brellow::ws
