#pragma once
// TLS 1.3 application records with TLS_AES_128_GCM_SHA256, sealed and opened here once OpenSSL
// has made the handshake. One cipher context per direction is keyed once and only its nonce is
// set per record; records are read where they lie, opened into the caller's buffer and sealed
// into its output: on paced audio, where the caches have gone cold between blocks, this costs
// a third of OpenSSL's own record layer per block. Key updates are followed both ways and ours
// made before AES-GCM's limit; close_notify closes; anything else after the handshake ends the
// session. POSIX only (OpenSSL's ciphers).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tls/tls_session.h"

namespace brellow::tls13 {

// The cipher suite these records speak (TLS_AES_128_GCM_SHA256).
constexpr std::uint16_t kSuite = 0x1301;
// Its traffic secrets' size (SHA-256).
constexpr std::size_t kSecretSize = 32;
// How many records are sealed under one key before ours are updated: AES-GCM's safe limit is
// about 2^24.5 full-size records per key. A paced stream seals about 94 blocks a second, so a
// connection streaming for two days reaches it.
constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;

// One connection's records after the handshake. Not thread-safe: the caller serialises calls.
class Records {
 public:
  enum class State { open, closed, failed };

  // From the application traffic secrets (kSecretSize bytes each) of the peer (what is read)
  // and of this side (what is sealed), with no record sent or received under them yet. Null
  // when the ciphers cannot be set up.
  // After `recordsPerKey` sealed records, our keys are updated (a key update sent first).
  static std::unique_ptr<Records> make(const unsigned char* peerSecret,
                                       const unsigned char* ownSecret,
                                       std::uint64_t recordsPerKey = kRecordsPerKey);
  ~Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Takes `size` bytes from the peer (any split of its records). Puts the plaintext of the
  // records they complete to `plain` (each record opened straight into it), and appends what
  // must go back (the answer to a key update) to `toSend`. Bytes after a close or a failure are
  // ignored.
  State receive(const char* data, std::size_t size, PlainOut& plain, std::string& toSend);
  State receive(const char* data, std::size_t size, std::string& plain, std::string& toSend) {
    PlainOut out(plain);
    return receive(data, size, out, toSend);
  }

  // Seals the bytes as application data records appended to `toSend` (none for no bytes);
  // false once failed.
  bool seal(const TwoPieces& bytes, std::string& toSend);

  const std::string& failure() const { return failure_; }

 private:
  struct Direction;
  Records();
  // Opens the whole records at the start of `data`; returns how many bytes they took.
  std::size_t openRecords(const char* data, std::size_t size, PlainOut& plain,
                          std::string& toSend);
  bool openOne(const unsigned char* record, std::size_t bodySize, PlainOut& plain,
               std::string& toSend);
  bool handshakeMessages(const std::string& bytes, std::string& toSend);
  // Seals a key update (asking for none back) under our keys, then turns them to the next.
  bool updateOurKeys(std::string& toSend);
  // Seals bytes [from, from + size) of `bytes` as one record of `type`.
  void sealRecord(const TwoPieces& bytes, std::size_t from, std::size_t size, std::uint8_t type,
                  std::string& toSend);
  State fail(std::string why);

  std::unique_ptr<Direction> in_;   // from the peer
  std::unique_ptr<Direction> out_;  // to the peer
  std::string held_;                // the start of a record not yet whole
  std::string scratch_;             // a handshake or alert record's content
  std::uint64_t recordsPerKey_ = kRecordsPerKey;
  State state_ = State::open;
  std::string failure_;
};

// The two application traffic secrets, picked out of OpenSSL's key-log lines while a
// handshake makes them: in memory only, never logged, wiped once taken or dropped.
class TrafficSecrets {
 public:
  TrafficSecrets() = default;
  ~TrafficSecrets() { wipe(); }
  TrafficSecrets(const TrafficSecrets&) = delete;
  TrafficSecrets& operator=(const TrafficSecrets&) = delete;

  // One key-log line ("LABEL <client random> <secret>", in hex); other lines are ignored.
  void note(const char* line);
  // Records keyed with both secrets for the server's or the client's side, or null when a
  // secret is missing; the secrets are wiped either way.
  std::unique_ptr<Records> take(bool asServer);
  void wipe();

 private:
  unsigned char secrets_[2][kSecretSize] = {};  // the client's, the server's
  int have_ = 0;                                // bit 0: the client's, bit 1: the server's
};

}  // namespace brellow::tls13
