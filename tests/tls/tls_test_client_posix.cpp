/*
 * Drives an OpenSSL client over two memory BIOs, with no socket. The caller hands the server's
 * bytes to receive, which writes them to `in_`; what OpenSSL wants to send gathers in `out_` and
 * is drained into the caller's string. create attaches the BIOs and sets the client role before
 * hello starts the handshake, and receive then carries it on until the state is open, which seal
 * and updateKeys require.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tests/tls/tls_test_client.h"

namespace brellow::test {

namespace {

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied before the reset
// discards them.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out = size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string{};
  (void)BIO_reset(bio);
  return out;
}

class OpenSslClient final : public TlsTestClient {
 public:
  // Takes over `ctx` and `ssl`. The BIOs already belong to `ssl`, so SSL_free releases them too.
  OpenSslClient(SSL_CTX* ctx, SSL* ssl, BIO* in, BIO* out) : ctx_(ctx), ssl_(ssl), in_(in), out_(out) {}
  ~OpenSslClient() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  std::string hello() override {
    SSL_do_handshake(ssl_);
    return drain(out_);
  }

  State receive(const std::string& fromServer, std::string& plain, std::string& toServer) override {
    BIO_write(in_, fromServer.data(), static_cast<int>(fromServer.size()));
    if (state_ == State::handshaking) {
      const int done = SSL_do_handshake(ssl_);
      if (done != 1) {
        // WANT_READ means that the server's next bytes are still to come. Output is drained on
        // failure too, so that an alert still reaches the server.
        const bool waiting = SSL_get_error(ssl_, done) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        toServer += drain(out_);
        return state_ = waiting ? State::handshaking : State::failed;
      }
      state_ = State::open;
    }
    // The call that ends the handshake reads as well, so application data that came with the last
    // flight is not left waiting.
    char buffer[16384];
    int got;
    while ((got = SSL_read(ssl_, buffer, sizeof buffer)) > 0) plain.append(buffer, got);
    ERR_clear_error();
    toServer += drain(out_);
    return state_;
  }

  bool seal(const std::string& plain, std::string& toServer) override {
    if (state_ != State::open) return false;
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size()))
      return false;
    toServer += drain(out_);
    return true;
  }

  bool updateKeys(std::string& toServer) override {
    if (state_ != State::open || SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
    // The update goes out with the next write, or a handshake step with nothing to write.
    if (SSL_do_handshake(ssl_) != 1) return false;
    toServer += drain(out_);
    return true;
  }

  bool close(std::string& toServer) override {
    // 0 means that close_notify went out but the server's has not come yet, which is success here.
    if (SSL_shutdown(ssl_) < 0) return false;
    toServer += drain(out_);
    return true;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  State state_ = State::handshaking;
};

}  // namespace

std::unique_ptr<TlsTestClient> TlsTestClient::create(const std::string& authorityPem,
                                                     const std::string& host, Versions versions) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  switch (versions) {
    case Versions::modern:
      break;
    case Versions::onlyTls11:
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
      break;
    case Versions::onlyTls12:
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      break;
    case Versions::onlyChaCha20:
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256");
      break;
  }
  BIO* pem = BIO_new_mem_buf(authorityPem.data(), static_cast<int>(authorityPem.size()));
  X509* authority = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  if (!authority) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), authority);
  X509_free(authority);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  ERR_clear_error();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // An empty `in` must read as "try again", not as end of stream, or receive would take a
  // half-arrived flight for a failure.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  return std::make_unique<OpenSslClient>(ctx, ssl, in, out);
}

std::string serverHandshakeGap() { return {}; }

}  // namespace brellow::test
