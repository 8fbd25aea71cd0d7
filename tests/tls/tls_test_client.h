#pragma once
// A TLS client for the tests, driven by hand over memory like the server's sessions: the
// system's own client (OpenSSL on POSIX, Schannel on Windows), so that the server is checked
// against a peer it does not share code with.

#include <memory>
#include <string>

namespace brellow::test {

class TlsTestClient {
 public:
  enum class State { handshaking, open, failed };
  // modern: TLS 1.2 and 1.3 with the client's usual suites; the others narrow the offer.
  enum class Versions { modern, onlyTls11, onlyTls12, onlyChaCha20 };

  virtual ~TlsTestClient() = default;

  // A client that trusts only `authorityPem` and expects `host` (a name or an IP address) in
  // the server's certificate. Null when the platform cannot make one.
  static std::unique_ptr<TlsTestClient> create(const std::string& authorityPem,
                                               const std::string& host,
                                               Versions versions = Versions::modern);

  // The client's first flight (its hello).
  virtual std::string hello() = 0;
  // Takes bytes from the server; appends plaintext and bytes for the server.
  virtual State receive(const std::string& fromServer, std::string& plain,
                        std::string& toServer) = 0;
  // Encrypts `plain` for the server. False unless open.
  virtual bool seal(const std::string& plain, std::string& toServer) = 0;
  // TLS 1.3: sends a key update that asks the server to update its keys too. False when the
  // client cannot.
  virtual bool updateKeys(std::string& toServer) = 0;
  // Sends close_notify. False when the client cannot.
  virtual bool close(std::string& toServer) = 0;
};

// Why this system cannot run the server's side of a handshake, for a skipped test's message;
// empty when it can.
std::string serverHandshakeGap();

}  // namespace brellow::test
