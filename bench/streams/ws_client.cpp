/*
 * Speaks the client side of WebSocket to a port on the loopback address, over plain TCP or TLS, on
 * a non-blocking socket. open() connects, runs the TLS handshake when useTls() was called before
 * it, and does the HTTP upgrade. After that, frames are built in the queue out_ and leave through
 * flush(), while receive() fills the queue in_, from which nextMessage() cuts messages. flush(),
 * receive() and nextMessage() do not wait, so one thread can drive many connections; flushUntil()
 * and waitMessage() wrap them with a deadline. The first error is stored and makes later flush()
 * and receive() calls return false.
 */
#include "bench/streams/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace brellow::bench {

namespace {

// Checked while the blank line that ends the HTTP answer has not come, so a peer that sends no end
// cannot make in_ grow without limit.
constexpr std::size_t kMaxHandshakeBytes = 16384;
constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{1} << 31;  // larger is a broken stream

std::uint64_t randomSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(nowNs());
  return seed | 1;  // xorshift must not start at 0
}

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Milliseconds from now to `deadlineNs` for poll(), rounded up, 0 when past.
int pollTimeoutMs(std::int64_t deadlineNs) {
  // Rounding up matters: with 0.4 ms left, rounding down would give poll() 0 and waitFor() would
  // report a timeout too early. 1,500,000 ns becomes 2 ms.
  const std::int64_t left = deadlineNs - nowNs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, INT_MAX));
}

// XORs `size` bytes from `from` with the 4-byte `key` (repeating) into `to`.
void maskInto(unsigned char* to, const unsigned char* from, std::size_t size,
              const unsigned char key[4]) {
  // Masking is its own inverse, so the same loop masks outgoing frames and unmasks incoming ones.
  // `to` may equal `from`, as each byte is read before it is written.
  for (std::size_t i = 0; i < size; ++i) to[i] = from[i] ^ key[i % 4];
}

// The client context of every TLS connection; null: plain connections.
SSL_CTX* g_tls = nullptr;
// Read once at the end of each TLS handshake, so it decides for connections opened later and does
// not touch those already open.
bool g_openSslRecords = false;

SSL* tlsOf(void* ssl) { return static_cast<SSL*>(ssl); }

}  // namespace

// One context is made on the first call and shared by the connections; later calls keep it. open()
// looks at g_tls, so this has to run before the connections are opened.
void useTls(bool on) {
  if (!on || g_tls) return;
  g_tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(g_tls, SSL_VERIFY_NONE, nullptr);
  // Writes go out as the socket takes them, from a queue that may move between tries.
  SSL_CTX_set_mode(g_tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Reads take what the socket holds, not a record's header and body in two system calls, as
  // a tablet's TLS stack reads: the generator shares the bridge's cores, and its own cost
  // would otherwise count against the bridge.
  SSL_CTX_set_read_ahead(g_tls, 1);
  // OpenSSL hands over the session's secrets only through this callback. It finds the client
  // through the app data that tlsHandshake() sets before the handshake starts; tlsHandshake() then
  // builds its own record layer from the noted lines.
  SSL_CTX_set_keylog_callback(g_tls, [](const SSL* ssl, const char* line) {
    if (auto* client = static_cast<WsClient*>(SSL_get_app_data(ssl))) client->secretLine(line);
  });
}

void useOpenSslRecords(bool on) { g_openSslRecords = on; }

void WsClient::secretLine(const char* line) { secrets_.note(line); }

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters for each started group of three bytes: 16 bytes give (16 + 2) / 3 * 4 = 24.
  text.reserve((bytes.size() + 2) / 3 * 4);
  // Six bits at a time from a bit accumulator, then "=" up to a multiple of four characters.
  std::uint32_t pending = 0;
  int pendingBits = 0;
  for (const char byte : bytes) {
    // Bits already written are shifted out at the top or cut off by the & 63 below, so `pending`
    // needs no clearing. At most 4 bits are left over from the byte before.
    pending = pending << 8 | static_cast<unsigned char>(byte);
    pendingBits += 8;
    while (pendingBits >= 6) {
      pendingBits -= 6;
      text += kAlphabet[(pending >> pendingBits) & 63];
    }
  }
  // Left-over bits are filled up with zeros on the right. The single byte "M" (0x4D) gives 19,
  // "T", and leaves the bits 01, which become 010000 = 16, "Q"; padded, that is "TQ==".
  if (pendingBits > 0) text += kAlphabet[(pending << (6 - pendingBits)) & 63];
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// `count` must not exceed size(). Only the positions move, so consumed bytes stay readable until
// reserveBack() moves or overwrites them; nextMessage() relies on this.
void ByteQueue::consume(std::size_t count) {
  begin_ += count;
  if (begin_ == end_) begin_ = end_ = 0;  // the memory stays where it is
}

// Returns room for `count` bytes behind the data; they join the queue only with commitBack().
// Sliding the data to the front is tried before growing. Both move the bytes, so pointers into the
// queue from earlier calls must not be used afterwards.
unsigned char* ByteQueue::reserveBack(std::size_t count) {
  if (capacity_ - end_ < count && begin_ > 0) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < count) {
    // begin_ is 0 here, because the slide above has run or was not needed, so the copy below
    // starts at offset 0. With a capacity of 65,536, end_ at 60,000 and 100,014 bytes wanted,
    // doubling gives too little and 160,014 is taken.
    const std::size_t capacity = std::max({capacity_ * 2, end_ + count, std::size_t{65536}});
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[capacity]);  // not zeroed
    if (end_ > 0) std::memcpy(bytes.get(), bytes_.get(), end_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  return bytes_.get() + end_;
}

WsClient::WsClient() : maskState_(randomSeed()) {}

// SSL_free() accepts null, and SSL_set_fd() leaves ownership of the socket here, so it is closed
// separately. After close() fd_ is -1 and is not closed twice.
WsClient::~WsClient() {
  SSL_free(tlsOf(ssl_));
  if (fd_ >= 0) ::close(fd_);
}

// Runs the handshake on the connected non-blocking socket, waiting for whichever direction OpenSSL
// asks for. At its end it settles who handles the records from then on: records_ when it is set,
// otherwise OpenSSL through ssl_.
bool WsClient::tlsHandshake(std::int64_t deadlineNs) {
  SSL* ssl = SSL_new(g_tls);
  ssl_ = ssl;
  if (!ssl || SSL_set_fd(ssl, fd_) != 1) return fail("TLS: cannot start");
  SSL_set_app_data(ssl, this);
  SSL_set_connect_state(ssl);
  for (;;) {
    const int done = SSL_do_handshake(ssl);
    if (done == 1) {
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
      // The own record layer takes over only for TLS 1.3 with the one suite it implements. It
      // reads straight from the socket, so bytes that OpenSSL has already read ahead would be lost
      // to it; in that case OpenSSL keeps the connection.
      if (!g_openSslRecords && SSL_version(ssl) == TLS1_3_VERSION && cipher &&
          SSL_CIPHER_get_protocol_id(cipher) == tls13::kSuite && !SSL_has_pending(ssl))
        records_ = secrets_.take(false);
      secrets_.wipe();
      return true;
    }
    // SSL_get_error() also looks at the thread's OpenSSL error queue. It must be asked before the
    // queue is cleared, and the queue must be cleared so that an old entry does not spoil the
    // result for another connection on the same thread.
    const int why = SSL_get_error(ssl, done);
    const short wanted = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    ERR_clear_error();
    if (wanted == 0) return fail("TLS handshake failed");
    if (waitFor(wanted, deadlineNs) == 0) return fail("TLS handshake: timed out");
  }
}

// Keeps the first cause, since later errors are mostly its consequences. Returns false so that
// callers can write return fail(...).
bool WsClient::fail(const std::string& what) {
  if (error_.empty()) error_ = what;
  return false;
}

// Returns the events that poll() reports, 0 at the deadline, or POLLERR when poll() itself fails.
// The result can hold POLLERR or POLLHUP though the caller did not ask for them. After a signal
// the timeout is worked out anew from the deadline, so interruptions do not lengthen the wait.
short WsClient::waitFor(short events, std::int64_t deadlineNs) {
  for (;;) {
    pollfd entry{fd_, events, 0};
    const int ready = poll(&entry, 1, pollTimeoutMs(deadlineNs));
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

bool WsClient::open(unsigned short port, std::int64_t deadlineNs) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  // Without this, Nagle's algorithm could hold back a small frame until earlier data is
  // acknowledged, which would show up in the measured round trips.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail(std::string("connect: ") + std::strerror(errno));
    // A non-blocking connect reports its end through poll(), whether it succeeded or not; SO_ERROR
    // below tells which.
    if ((waitFor(POLLOUT, deadlineNs) & (POLLOUT | POLLERR | POLLHUP)) == 0)
      return fail("connect: timed out");
    int code = 0;
    socklen_t length = sizeof code;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &code, &length);
    if (code != 0) return fail(std::string("connect: ") + std::strerror(code));
  }

  if (g_tls && !tlsHandshake(deadlineNs)) return false;

  // The WebSocket handshake wants a key of 16 bytes in base64. The bytes come from the same
  // xorshift state that later gives the mask keys, one step per byte.
  unsigned char nonce[16];
  for (unsigned char& byte : nonce) {
    maskState_ ^= maskState_ << 13;
    maskState_ ^= maskState_ >> 7;
    maskState_ ^= maskState_ << 17;
    byte = static_cast<unsigned char>(maskState_ >> 24);
  }
  const std::string key = base64Encode(std::string_view(reinterpret_cast<char*>(nonce), 16));
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::memcpy(out_.reserveBack(request.size()), request.data(), request.size());
  out_.commitBack(request.size());
  if (!flushUntil(deadlineNs)) return false;
  return readHandshakeAnswer(deadlineNs);
}

// Reads until the blank line that ends the HTTP head, then checks the status line and the headers.
// Bytes behind the head stay in in_, because the bridge may send its first frames together with
// the answer.
bool WsClient::readHandshakeAnswer(std::int64_t deadlineNs) {
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const short events = waitFor(POLLIN, deadlineNs);
    if (events == 0) return fail("handshake: no answer in time");
    if (!receive(kMaxHandshakeBytes)) return fail("handshake: " + error_);
    const std::string_view received(reinterpret_cast<const char*>(in_.front()), in_.size());
    headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos && in_.size() > kMaxHandshakeBytes)
      return fail("handshake: answer too long");
  }
  const std::string head(reinterpret_cast<const char*>(in_.front()), headEnd);
  in_.consume(headEnd + 4);  // what follows is the first frames

  std::vector<std::string> lines;
  // The last line has no line break, so `end` falls back to the head's size and `start` then
  // passes it, which ends the loop. For "A\r\nB" the lines are found at 0 and 3, and `start`
  // becomes 6.
  for (std::size_t start = 0; start <= head.size();) {
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  if (lines.empty() || lines[0].rfind("HTTP/1.1 101", 0) != 0)
    return fail("handshake: answer '" + (lines.empty() ? std::string() : lines[0]) + "'");
  std::string upgrade, connection, accept;  // the accept value is only looked for
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lowerCase(trimmed(lines[i].substr(0, colon)));
    const std::string value = trimmed(lines[i].substr(colon + 1));
    if (name == "upgrade") upgrade = lowerCase(value);
    if (name == "connection") connection = lowerCase(value);
    if (name == "sec-websocket-accept") accept = value;
  }
  // Connection may be a list such as "keep-alive, Upgrade", so it is searched, while Upgrade is
  // compared as a whole. Both values were put in lower case above.
  if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos)
    return fail("handshake: no Upgrade/Connection headers for websocket");
  // The accept value is a SHA-1 hash of 20 bytes in base64, which is always 28 characters long.
  if (accept.size() != 28) return fail("handshake: no Sec-WebSocket-Accept");
  return true;
}

// Appends one masked frame to out_ without sending it. `payload` must not point into out_, since
// reserveBack() may move that memory; the payload of a ping lies in in_, so it can be passed
// straight on.
void WsClient::queueFrame(unsigned opcode, const unsigned char* payload, std::size_t size) {
  // The longest head is 14 bytes: 2 fixed ones, 8 of extended length and 4 of mask key. Only what
  // is really used is committed at the end.
  unsigned char* frame = out_.reserveBack(14 + size);
  std::size_t head = 0;
  frame[head++] = static_cast<unsigned char>(0x80 | opcode);  // FIN: never fragmented
  if (size < 126) {
    frame[head++] = static_cast<unsigned char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    // 126 announces a length of two bytes, high byte first: 300 is written as 0x01 0x2C.
    frame[head++] = 0x80 | 126;
    frame[head++] = static_cast<unsigned char>(size >> 8);
    frame[head++] = static_cast<unsigned char>(size);
  } else {
    // 127 announces a length of eight bytes, again high byte first: 70,000 ends in 0x01 0x11 0x70
    // after five zeros.
    frame[head++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      frame[head++] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> shift);
  }
  // The state moves on once per frame, so each frame gets a key of its own, as the protocol asks
  // of clients.
  maskState_ ^= maskState_ << 13;
  maskState_ ^= maskState_ >> 7;
  maskState_ ^= maskState_ << 17;
  unsigned char* key = frame + head;
  for (int i = 0; i < 4; ++i) key[i] = static_cast<unsigned char>(maskState_ >> (8 * i + 16));
  head += 4;
  maskInto(frame + head, payload, size, key);
  out_.commitBack(head + size);
}

void WsClient::queueText(std::string_view text) {
  queueFrame(1, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void WsClient::queueBinary(const unsigned char* data, std::size_t size) {
  queueFrame(2, data, size);
}

// Seals all of out_ in one go and then sends from sealed_. What the socket does not take stays
// there, with sealedAt_ marking the next byte, because records must arrive complete and in the
// order they were sealed.
bool WsClient::flushRecords() {
  if (out_.size() > 0) {
    if (!records_->seal(TwoPieces{out_.front(), out_.size(), nullptr, 0}, sealed_))
      return fail("TLS: cannot seal");
    out_.consume(out_.size());
  }
  while (sealedAt_ < sealed_.size()) {
    const ssize_t sent =
        send(fd_, sealed_.data() + sealedAt_, sealed_.size() - sealedAt_, MSG_NOSIGNAL);
    if (sent > 0) {
      sealedAt_ += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      return fail(std::string("send: ") + std::strerror(errno));
    }
  }
  sealed_.clear();  // the memory stays
  sealedAt_ = 0;
  return true;
}

// Reads until the socket is empty and opens the records into in_. Plaintext is committed before
// the state is checked, so messages that came ahead of a close can still be fetched with
// nextMessage().
bool WsClient::receiveRecords() {
  unsigned char raw[65536];
  for (;;) {
    const ssize_t count = recv(fd_, raw, sizeof raw, 0);
    if (count == 0) return fail("connection closed by the bridge");
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      return fail(std::string("recv: ") + std::strerror(errno));
    }
    // Records open straight into the input queue; what does not fit (records completed by
    // bytes held from before) follows from opened_.
    opened_.clear();
    const std::size_t answersBefore = sealed_.size();
    const auto size = static_cast<std::size_t>(count);
    PlainOut plain(in_.reserveBack(size), size, opened_);
    const auto state =
        records_->receive(reinterpret_cast<const char*>(raw), size, plain, sealed_);
    // This must come before the next reserveBack(), which may move the queue and would lose
    // plaintext not yet committed.
    in_.commitBack(plain.inRoom());
    if (!opened_.empty()) {
      std::memcpy(in_.reserveBack(opened_.size()), opened_.data(), opened_.size());
      in_.commitBack(opened_.size());
    }
    if (state == tls13::Records::State::closed) return fail("connection closed by the bridge");
    if (state == tls13::Records::State::failed) return fail("TLS: " + records_->failure());
    if (sealed_.size() > answersBefore && !flushRecords()) return false;  // a key update
    if (static_cast<std::size_t>(count) < sizeof raw) return true;  // drained for now
  }
}

// True means that no error occurred, not that everything has left: a full socket buffer also ends
// the call with true.
bool WsClient::flush() {
  if (failed()) return false;
  if (records_) return flushRecords();
  while (ssl_ && out_.size() > 0) {
    // After a write that could not finish, OpenSSL expects the same bytes again. The queue
    // guarantees this, as it is consumed only after a success and otherwise just grows at the
    // back.
    const int sent = SSL_write(tlsOf(ssl_), out_.front(),
                               static_cast<int>(std::min<std::size_t>(out_.size(), INT_MAX)));
    if (sent > 0) {
      out_.consume(static_cast<std::size_t>(sent));
      continue;
    }
    const int why = SSL_get_error(tlsOf(ssl_), sent);
    ERR_clear_error();
    if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) return true;
    return fail("TLS write failed");
  }
  while (out_.size() > 0) {
    const ssize_t sent = send(fd_, out_.front(), out_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      out_.consume(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      return fail(std::string("send: ") + std::strerror(errno));
    }
  }
  return true;
}

// `budget` limits only the plain path, and is checked between reads, so one call can go past it by
// part of a read. Both TLS paths read until the socket is empty.
bool WsClient::receive(std::size_t budget) {
  if (failed()) return false;
  if (records_) return receiveRecords();
  std::size_t got = 0;
  // Over TLS, everything the socket holds is read: bytes left decrypted inside OpenSSL would
  // not wake a poll().
  while (ssl_) {
    unsigned char* room = in_.reserveBack(65536);
    const int count = SSL_read(tlsOf(ssl_), room, static_cast<int>(std::min<std::size_t>(in_.roomAtBack(), INT_MAX)));
    if (count > 0) {
      in_.commitBack(static_cast<std::size_t>(count));
      continue;
    }
    const int why = SSL_get_error(tlsOf(ssl_), count);
    ERR_clear_error();
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return true;
    // SSL_ERROR_ZERO_RETURN is an orderly TLS close, SSL_ERROR_SYSCALL a connection that ended
    // below TLS; both are reported as closed.
    return fail(why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SYSCALL
                    ? "connection closed by the bridge"
                    : "TLS read failed");
  }
  while (got < budget) {
    unsigned char* room = in_.reserveBack(65536);
    const std::size_t space = in_.roomAtBack();
    const ssize_t count = recv(fd_, room, space, 0);
    if (count > 0) {
      in_.commitBack(static_cast<std::size_t>(count));
      got += static_cast<std::size_t>(count);
      // A read that did not fill the room has emptied the socket, which saves the extra call that
      // would only return EAGAIN.
      if (static_cast<std::size_t>(count) < space) break;  // drained for now
    } else if (count == 0) {
      return fail("connection closed by the bridge");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return fail(std::string("recv: ") + std::strerror(errno));
    }
  }
  return true;
}

// False means either that no whole message is there yet or that the stream is broken; failed()
// tells them apart. Pings are answered and fragments gathered on the way. The message points into
// in_ or fragments_ and is not a copy, so it must be used before the next receive() or
// nextMessage().
bool WsClient::nextMessage(WsMessage& message) {
  for (;;) {
    const std::size_t available = in_.size();
    if (available < 2) return false;
    unsigned char* p = in_.front();
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t length = p[1] & 0x7F;
    std::size_t head = 2;
    // The size of the head is worked out first, from its second byte alone, so that the length and
    // key bytes are not read before they have arrived. A length of 300 without a mask needs a head
    // of 4 bytes.
    if (length == 126) head += 2;
    if (length == 127) head += 8;
    if (masked) head += 4;
    if (available < head) return false;
    if (length == 126) {
      length = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
    }
    // Checked before waiting for the payload, or a nonsense length would keep the client gathering
    // bytes for a frame that never completes.
    if (length > kMaxFrameBytes) return fail("frame of " + std::to_string(length) + " bytes");
    // Nothing has been consumed or changed so far, so the next call starts on the same frame
    // again. Unmasking in place below therefore happens once per frame.
    if (available - head < length) return false;
    const std::size_t size = static_cast<std::size_t>(length);
    unsigned char* payload = p + head;
    if (masked) maskInto(payload, payload, size, payload - 4);  // servers should not, but may
    in_.consume(head + size);  // the bytes stay in place until the next receive()

    switch (opcode) {
      case 0x1:
      case 0x2:
        if (fragmentOp_ != 0) return fail("new message inside a fragmented one");
        if (fin) {
          message = {opcode == 0x2, payload, size};
          return true;
        }
        // fragmentOp_ is 0 outside a fragmented message and otherwise holds its type, which the
        // continuation frames do not repeat. The pieces are copied because in_ may be moved before
        // the last one arrives.
        fragmentOp_ = opcode;
        fragments_.assign(reinterpret_cast<const char*>(payload), size);
        break;
      case 0x0:
        if (fragmentOp_ == 0) return fail("continuation frame outside a message");
        fragments_.append(reinterpret_cast<const char*>(payload), size);
        if (fin) {
          message = {fragmentOp_ == 0x2, reinterpret_cast<const unsigned char*>(fragments_.data()),
                     fragments_.size()};
          fragmentOp_ = 0;
          return true;
        }
        break;
      case 0x8:
        return fail("close frame from the bridge");
      case 0x9:
        // A pong returns the ping's payload. It is only queued here and goes out with the next
        // flush().
        queueFrame(0xA, payload, size);
        break;
      case 0xA:
        break;
      default:
        return fail("frame with opcode " + std::to_string(opcode));
    }
  }
}

bool WsClient::flushUntil(std::int64_t deadlineNs) {
  for (;;) {
    if (!flush()) return false;
    if (out_.size() == 0) return true;
    // Reading while waiting to send also keeps the two ends from blocking each other when both
    // have full socket buffers.
    const short events = waitFor(POLLOUT | POLLIN, deadlineNs);
    if (events == 0) return fail("timed out sending");
    // What arrives meanwhile is kept for nextMessage(); reading it also sees a closed peer.
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !receive()) return false;
  }
}

// Messages already in in_ are handed out first, since one receive() can bring several and poll()
// would not report them again. The flush before the wait sends queued requests and pongs, without
// which the awaited reply might never come.
bool WsClient::waitMessage(WsMessage& message, std::int64_t deadlineNs) {
  for (;;) {
    if (nextMessage(message)) return true;
    if (!flush()) return false;
    const short events = waitFor(out_.size() > 0 ? POLLIN | POLLOUT : POLLIN, deadlineNs);
    if (events == 0) return fail("timed out waiting for a message");
    // A failed receive may still have completed a message: look before giving up.
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !receive()) {
      if (nextMessage(message)) return true;
      return false;
    }
  }
}

// Tries once to send a close frame and does not wait for the answer. Calling it again does
// nothing. The stored error stays if there was one, otherwise it becomes "closed", so the client
// does not count as usable afterwards.
void WsClient::close() {
  if (fd_ < 0) return;
  if (!failed()) {
    const unsigned char normal[2] = {0x03, 0xE8};  // 1000: normal closure
    queueFrame(0x8, normal, 2);
    flush();
  }
  ::close(fd_);
  fd_ = -1;
  if (error_.empty()) error_ = "closed";
}

}  // namespace brellow::bench
