#pragma once
// The benchmark's own WebSocket client (RFC 6455 over a POSIX TCP socket, Linux only): the
// opening handshake, masked frames out, whole messages in. It shares no code with the program
// it measures but the TLS 1.3 record layer (see useOpenSslRecords); its TLS handshakes are
// OpenSSL's. Its socket never blocks; the helpers that wait say so and wait with poll() up to
// a deadline. Not thread-safe: one thread at a time uses a client.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bench/common/clock.h"
#include "tls/tls13_records.h"

namespace brellow::bench {

// `bytes` in standard base64 with "=" padding.
std::string base64Encode(std::string_view bytes);

// A byte queue: appended at the back, consumed from the front, in one block of memory that
// moves only when reserveBack() needs room.
class ByteQueue {
 public:
  unsigned char* front() { return bytes_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t count);
  // At least `count` writable bytes at the back; may move the queued bytes.
  unsigned char* reserveBack(std::size_t count);
  std::size_t roomAtBack() const { return capacity_ - end_; }
  void commitBack(std::size_t count) { end_ += count; }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One received text or binary message. `data` points into the client's buffers: it stays valid
// until the client's next receive(), nextMessage() or wait.
struct WsMessage {
  bool binary = false;
  const unsigned char* data = nullptr;
  std::size_t size = 0;  // bytes

  std::string text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

// Makes every client opened from then on speak TLS under its WebSocket (wss://), without
// checking the server's certificate (the benchmark measures cost, not trust). Call on the main
// thread before opening any client.
void useTls(bool on);

// With TLS 1.3 and AES-128-GCM the generator seals and opens its records itself once OpenSSL
// has made the handshake (tls/tls13_records.h: the record layer a tablet's lean TLS stack
// amounts to); with this on, OpenSSL's own record layer does, at about twice the cost, on the
// cores the bridge runs on. Call before opening any client.
void useOpenSslRecords(bool on);

class WsClient {
 public:
  WsClient();
  // Closes the socket without a closing handshake.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:`port`, sends the upgrade request and checks the answer (status 101,
  // "Upgrade: websocket", "Connection: Upgrade" and an accept value; the value itself is the
  // server's tests' business), waiting until `deadlineNs` at most. false with error() set on
  // failure.
  bool open(unsigned short port, std::int64_t deadlineNs);

  int fd() const { return fd_; }
  // Set once the connection has failed or closed; it stays unusable after that.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Frames a whole message, masked with a fresh key, onto the outgoing bytes. Nothing goes out
  // before flush().
  void queueText(std::string_view text);
  void queueBinary(const unsigned char* data, std::size_t size);
  std::size_t pendingOutput() const { return out_.size() + sealed_.size() - sealedAt_; }

  // Writes as much of the outgoing bytes as the socket takes now. false once failed().
  bool flush();
  // Reads what the socket holds now, up to about `budget` bytes. false once failed(), which
  // includes the bridge closing the connection; messages read before stay available.
  bool receive(std::size_t budget = std::size_t{1} << 20);
  // Takes the next whole text or binary message out of the bytes received so far. Pings are
  // answered (the pong is queued), pongs skipped, a close frame fails the client. false when no
  // whole message is there yet, or on a protocol error (then failed()).
  bool nextMessage(WsMessage& message);

  // Waiting helpers (poll): send everything queued, or wait for the next message (sending what
  // is queued meanwhile). false once failed(); running past `deadlineNs` fails the client.
  bool flushUntil(std::int64_t deadlineNs);
  bool waitMessage(WsMessage& message, std::int64_t deadlineNs);

  // Sends a close frame if the socket takes it at once, then closes the socket.
  void close();

 private:
  bool fail(const std::string& what);
  void queueFrame(unsigned opcode, const unsigned char* payload, std::size_t size);
  bool readHandshakeAnswer(std::int64_t deadlineNs);
  // poll() for `events` until `deadlineNs`; the returned events, 0 on time-out.
  short waitFor(short events, std::int64_t deadlineNs);

  // The TLS connection over fd_ (an OpenSSL SSL*), when useTls(true) was in force at open().
  bool tlsHandshake(std::int64_t deadlineNs);
  void* ssl_ = nullptr;
  // Set after the handshake when the records are sealed and opened outside OpenSSL; then
  // sealed_ (from sealedAt_) holds records not yet sent.
  std::unique_ptr<tls13::Records> records_;
  std::string sealed_;
  std::size_t sealedAt_ = 0;
  std::string opened_;  // one read's plaintext, on its way into in_
  tls13::TrafficSecrets secrets_;  // until the handshake ends

 public:
  // OpenSSL's thread (this client's), during the handshake: one line of its secrets.
  void secretLine(const char* line);

 private:
  bool receiveRecords();
  bool flushRecords();

  int fd_ = -1;
  std::string error_;
  ByteQueue out_;
  ByteQueue in_;
  std::string fragments_;    // a fragmented message being put together
  unsigned fragmentOp_ = 0;  // its opcode (1 text, 2 binary); 0 when none is open
  std::uint64_t maskState_;  // xorshift state for the masking keys
};

}  // namespace brellow::bench
