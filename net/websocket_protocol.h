#pragma once
// The WebSocket protocol as plain functions and small state machines over bytes, with no
// socket: the HTTP upgrade request and its answers, SHA-1 and base64 for the accept value, the
// frame header encoding, and the frame reader and message assembly that the server's client
// threads run. Everything here is deterministic and owns no OS resource, so the tests and the
// fuzzers drive it from memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brellow::ws {

// An upgrade request whose header block (through the blank line) does not fit in this many
// bytes is dropped without an answer.
inline constexpr std::size_t kMaxRequestBytes = 65536;

// The handshake request is read from the socket in pieces of at most this many bytes.
inline constexpr std::size_t kRequestReadBytes = 4096;

// The largest frame payload read, in bytes (64 MiB); a longer frame ends the connection.
inline constexpr std::uint64_t kMaxFramePayload = 67108864;

// The complete answer to a request that is not a valid WebSocket upgrade (47 bytes), when the
// server adds no headers of its own (see answerHandshake).
inline constexpr std::string_view kBadRequestResponse =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// The complete answer to an upgrade for another version of the protocol than 13, likewise.
inline constexpr std::string_view kUpgradeRequiredResponse =
    "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n";

// Close status codes the server sends.
inline constexpr std::uint16_t kCloseTooBig = 1009;  // a message over the connection's limit

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// An allocator that leaves new bytes uninitialised: a payload is sized before the socket fills
// it, and zeroing it first would touch every page of a large frame one more time.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A frame's or a message's bytes.
using Payload = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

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
// after the blank line are left in `request` (the client may have sent its first frames with
// the request).
bool readRequest(ByteSource& source, std::string& request);

// An HTTP request's head: the request line and the header fields.
struct HttpRequest {
  std::string method;   // "GET", ...
  std::string target;   // "/", "/app.js?x", ...
  std::string version;  // "HTTP/1.1"
  // Header fields in order: names lower-cased, values without surrounding spaces and tabs.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field called `lowerName`, or null.
  const std::string* header(std::string_view lowerName) const;
  // True when a field called `lowerName` holds `token` in its comma-separated list, letter
  // case ignored ("Connection: keep-alive, Upgrade" holds "upgrade").
  bool hasToken(std::string_view lowerName, std::string_view token) const;
};

// Reads the head of `request` up to its blank line: "METHOD SP TARGET SP VERSION", then one
// "Name: value" field per line. False when a line does not have that form.
bool parseHttpRequest(std::string_view request, HttpRequest& out);

// What the server makes of a request.
struct HandshakeRequest {
  enum class Verdict {
    upgrade,     // a WebSocket upgrade to answer with 101
    plainHttp,   // a request without "Upgrade: websocket"
    badRequest,  // malformed, or an upgrade without GET, HTTP/1.1, "Connection: upgrade" or key
    badVersion,  // an upgrade for another protocol version than 13
  };
  Verdict verdict = Verdict::badRequest;
  HttpRequest http;
  std::string key;  // upgrade: the Sec-WebSocket-Key value, letter case kept
  bool hasOrigin = false;
  std::string origin;  // the Origin field's value (browsers send one)
};

// Decides on a request (RFC 6455, 4.2.1): an upgrade needs GET, HTTP/1.1, "websocket" in
// Upgrade and "upgrade" in Connection (token lists, any letter case), a Sec-WebSocket-Key and
// Sec-WebSocket-Version 13.
HandshakeRequest parseHandshake(std::string_view request);

// ---- Plain HTTP ----

// A plain HTTP request's head may hold at most this many bytes (8 KiB) through its blank line;
// a longer one is answered with 431.
inline constexpr std::size_t kMaxHttpHeadBytes = 8192;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// An answer to a plain HTTP request. The connection closes after it.
struct HttpResponse {
  int status = 200;     // 200, 400, 404, 405, 421, 431, ...
  HttpHeaders headers;  // besides the ones below
  std::string body;
};

// The complete answer: the status line with the code's reason phrase, the headers, then
// "Content-Length" and "Connection: close", a blank line and the body (unless `withBody` is
// false: the answer to HEAD, whose Content-Length is that of the body it leaves out).
std::string serialiseHttpResponse(const HttpResponse& response, bool withBody = true);

// What the server sends for a request that readRequest() read, and what it does then.
struct HandshakeAnswer {
  enum class Then {
    upgrade,  // the connection is a WebSocket from here on
    close,    // close the connection
    linger,   // read and drop what the peer still sends for a while, then close
  };
  Then then = Then::close;
  std::string bytes;         // the answer
  HandshakeRequest request;  // the parsed request
};

// The server's answer to `request` (the bytes readRequest() read): 101 for a WebSocket
// upgrade; 426 for an upgrade to another protocol version; 400 for a malformed request; for a
// plain HTTP request, 431 when its head is over kMaxHttpHeadBytes, else what `onHttp` answers
// (400 without one; the body left out for HEAD). `headers` go into every answer but the 101,
// before the answer's own.
HandshakeAnswer answerHandshake(
    const std::string& request, const HttpHeaders& headers,
    const std::function<HttpResponse(const HttpRequest& request)>& onHttp);

// SHA-1 digest (20 bytes) of `data`.
std::array<std::uint8_t, 20> sha1(std::string_view data);

// The Sec-WebSocket-Accept value for `key`: base64 of the SHA-1 of the key followed by the
// protocol's fixed GUID (28 characters).
std::string acceptValue(std::string_view key);

// The complete "101 Switching Protocols" answer for `key`.
std::string switchingProtocolsResponse(std::string_view key);

// ---- Frames ----

// The payload of a close frame with status `code` (two bytes, big-endian).
std::array<std::uint8_t, 2> closePayload(std::uint16_t code);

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
// payloads go straight into the caller's buffer, which grows only as their bytes arrive (an
// announced length reserves at most 64 KiB ahead of the bytes that came).
class FrameReader {
 public:
  enum class Result {
    frame,    // `header` (and, after readPayload, `payload`) hold the next frame
    ended,    // the source ended or failed in the middle of a frame or between frames
    tooLong,  // the header announced more than allowed; nothing more is read
  };

  // `pending` holds bytes already read from the source (after a request's blank line): they
  // are the start of the stream. At most the read-ahead buffer's size.
  explicit FrameReader(ByteSource& source, std::string_view pending = {});
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next frame's header. `tooLong` when it announces more than kMaxFramePayload.
  Result readHeader(FrameHeader& header);
  // Reads the payload of the frame whose header was just read into `payload` (its capacity is
  // reused), unmasked; unmasked frames are taken as they are.
  Result readPayload(const FrameHeader& header, Payload& payload);
  // readHeader, then readPayload unless the header announces more than kMaxFramePayload.
  Result next(FrameHeader& header, Payload& payload);

 private:
  // Makes at least `count` (<= the buffer's size) bytes available in the read-ahead buffer.
  bool fill(std::size_t count);

  ByteSource& source_;
  std::array<std::uint8_t, 4> mask_{};  // of the frame whose header was read last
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
// another opcode (3 to 7, 11 to 15) are ignored. The caller bounds a message's size: see
// messageOpcode() and assembledBytes().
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
  Action onFrame(bool fin, std::uint8_t opcode, Payload& data);

  // The opcode of the message a frame with `opcode` belongs to (a continuation belongs to the
  // message being assembled; 0 when there is none), and the bytes that message already holds
  // before this frame.
  std::uint8_t messageOpcode(std::uint8_t opcode) const {
    return opcode == kContinuation ? (assembling_ ? opcode_ : 0) : opcode;
  }
  std::uint64_t assembledBytes(std::uint8_t opcode) const {
    return opcode == kContinuation && assembling_ ? assembly_.size() : 0;
  }

 private:
  Payload assembly_;
  bool assembling_ = false;
  std::uint8_t opcode_ = 0;  // opcode of the message being assembled
};

// A connection's receive loop without its socket: frames read from a source, the connection's
// size limits applied to whole messages (the fragments before a frame count too, and control
// frames count as text), fragments assembled with control frames in between. The server's
// client threads run it; the tests and the fuzzers drive it from memory.
class MessageReader {
 public:
  // What the next frame means.
  enum class Event {
    text,    // message() holds a whole text message
    binary,  // message() holds a whole binary message
    ping,    // message() holds the ping's payload: answer with a pong carrying it
    close,   // message() holds the close frame's payload: answer and end the connection
    frame,   // a frame with nothing for the owner (a fragment, a pong, an unknown opcode)
    tooBig,  // the frame would take its message over the limit; nothing of its payload was
             // read, and nothing more may be: close the connection with kCloseTooBig
    ended,   // the source ended or failed
  };
  // The largest messages, in bytes, fragments together.
  struct Limits {
    std::uint64_t text = 0;
    std::uint64_t binary = 0;
  };

  // `pending`: as for FrameReader.
  explicit MessageReader(ByteSource& source, std::string_view pending = {});

  // Reads one frame, under `limits` (they may change from one call to the next, as a
  // connection's owner comes to trust it).
  Event next(const Limits& limits);
  // The message (or payload) of the last event; valid until the next call to next(). The
  // buffer's capacity is reused from one message to the next, up to kKeptBufferBytes.
  Payload& message() { return payload_; }

  // Bytes of buffer kept from one message to the next (1 MiB): a steady stream of audio
  // blocks is read without allocating; a larger buffer is released after its message.
  static constexpr std::size_t kKeptBufferBytes = 1 << 20;

 private:
  FrameReader frames_;
  MessageAssembler assembler_;
  Payload payload_;
};

}  // namespace brellow::ws
