#pragma once
// The server side of TLS as a transform of bytes: what arrives from the peer goes in, plaintext
// and the records to send come out. No socket is touched here, so the caller keeps its own
// socket, time limits and threads. OpenSSL on POSIX, Schannel on Windows.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace brellow {

class TlsSession;

// Bytes in two pieces read as one run: the pieces' parts that make up bytes [from, from + count)
// go to `use(data, size)` in order; false as soon as `use` returns false.
struct TwoPieces {
  const unsigned char* head;
  std::size_t headSize;
  const unsigned char* body;
  std::size_t bodySize;

  std::size_t size() const { return headSize + bodySize; }
  template <typename Use>
  bool each(std::size_t from, std::size_t count, Use use) const {
    if (from < headSize) {
      const std::size_t part = count < headSize - from ? count : headSize - from;
      if (part > 0 && !use(head + from, part)) return false;
      from += part;
      count -= part;
    }
    return count == 0 || use(body + (from - headSize), count);
  }
};

// Where a session puts the plaintext it opens: into the caller's `room` while it fits, then
// appended to `more`, so that everything in `more` follows what is in the room. Opening straight
// into the reader's buffer spares a copy of every record.
class PlainOut {
 public:
  PlainOut(void* room, std::size_t roomSize, std::string& more)
      : room_(static_cast<char*>(room)), roomSize_(roomSize), more_(more) {}
  explicit PlainOut(std::string& more) : PlainOut(nullptr, 0, more) {}

  // Space for `size` bytes, of which commit() keeps the first ones before anything else is put.
  char* reserve(std::size_t size) {
    if (more_.empty() && roomSize_ - inRoom_ >= size) {
      reservedInRoom_ = true;
      return room_ + inRoom_;
    }
    reservedInRoom_ = false;
    moreBefore_ = more_.size();
    more_.resize(moreBefore_ + size);
    return more_.data() + moreBefore_;
  }
  void commit(std::size_t size) {
    if (reservedInRoom_)
      inRoom_ += size;
    else
      more_.resize(moreBefore_ + size);
  }
  void append(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    if (more_.empty()) {
      const std::size_t part = size < roomSize_ - inRoom_ ? size : roomSize_ - inRoom_;
      if (part > 0) std::memcpy(room_ + inRoom_, bytes, part);
      inRoom_ += part;
      bytes += part;
      size -= part;
    }
    more_.append(bytes, size);
  }

  // How many bytes went into the room.
  std::size_t inRoom() const { return inRoom_; }

 private:
  char* room_;
  std::size_t roomSize_;
  std::size_t inRoom_ = 0;
  std::string& more_;
  bool reservedInRoom_ = false;
  std::size_t moreBefore_ = 0;
};

// A server certificate with its private key, from which sessions are made. TLS 1.2 and 1.3
// only. Threads: create on one thread; newSession() from any thread.
class TlsServerConfig {
 public:
  virtual ~TlsServerConfig() = default;

  // From PEM texts: `certificatePem` holds the server's certificate first and then any
  // certificates of its chain; `keyPem` its private key (PKCS#8 or the key type's own form,
  // unencrypted). On failure null, with `error` saying what is wrong ("no certificate in the
  // certificate file", "the key does not belong to the certificate", ...).
  static std::unique_ptr<TlsServerConfig> fromPem(const std::string& certificatePem,
                                                  const std::string& keyPem, std::string& error);

  // A session for one new connection, waiting for the client's hello. Null when out of
  // resources.
  virtual std::unique_ptr<TlsSession> newSession() = 0;
};

// One connection's TLS state. Not thread-safe: the caller serialises every call.
class TlsSession {
 public:
  enum class State {
    handshaking,  // more of the handshake is due from the peer
    open,         // application data flows both ways
    closed,       // the peer sent close_notify
    failed,       // a protocol error, a refused version, garbage: the connection must end
  };

  virtual ~TlsSession() = default;

  // Takes the `size` bytes at `data` received from the peer (any split of its records).
  // Puts the plaintext they complete to `plain` and appends what must be sent to the peer
  // (handshake records, alerts) to `toSend`, in order; returns the state after them. Bytes
  // after a failure or a close are ignored.
  virtual State receive(const void* data, std::size_t size, PlainOut& plain,
                        std::string& toSend) = 0;
  State receive(const void* data, std::size_t size, std::string& plain, std::string& toSend) {
    PlainOut out(plain);
    return receive(data, size, out, toSend);
  }

  // Encrypts the `headSize` bytes at `head` followed by the `bodySize` bytes at `body` (a
  // frame's header and its payload, sealed as one run of bytes without gathering them first)
  // and appends the records to `toSend`. False (nothing appended) unless the session is open.
  virtual bool seal(const void* head, std::size_t headSize, const void* body,
                    std::size_t bodySize, std::string& toSend) = 0;
  bool seal(const void* data, std::size_t size, std::string& toSend) {
    return seal(data, size, nullptr, 0, toSend);
  }

  // Why the session failed, for a log line; empty when it has not.
  virtual std::string failure() const = 0;
};

}  // namespace brellow
