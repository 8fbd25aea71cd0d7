#pragma once
// The server side of TLS as a transform of bytes: what arrives from the peer goes in, plaintext
// and the records to send come out. No socket is touched here, so the caller keeps its own
// socket, time limits and threads. OpenSSL on POSIX, Schannel on Windows.

#include <cstddef>
#include <memory>
#include <string>

namespace brellow {

class TlsSession;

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
  // Appends the plaintext they complete to `plain` and what must be sent to the peer
  // (handshake records, alerts) to `toSend`, in order; returns the state after them. Bytes
  // after a failure or a close are ignored.
  virtual State receive(const void* data, std::size_t size, std::string& plain,
                        std::string& toSend) = 0;

  // Encrypts the `size` bytes at `data` and appends the records to `toSend`. False (nothing
  // appended) unless the session is open.
  virtual bool seal(const void* data, std::size_t size, std::string& toSend) = 0;

  // Why the session failed, for a log line; empty when it has not.
  virtual std::string failure() const = 0;
};

}  // namespace brellow
