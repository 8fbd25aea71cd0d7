// OpenSSL side: sessions over memory BIOs, so that the caller moves every byte itself.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include "tls/tls_session.h"

namespace brellow {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x509) const { X509_free(x509); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The first error on this thread's OpenSSL queue, as text; the queue is emptied.
std::string openSslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::unique_ptr<BIO, BioFree> readOnlyBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Moves everything OpenSSL wrote for the peer into `out`.
void drain(BIO* bio, std::string& out) {
  char* data = nullptr;
  const long pending = BIO_get_mem_data(bio, &data);
  if (pending <= 0) return;
  out.append(data, static_cast<std::size_t>(pending));
  (void)BIO_reset(bio);
}

class OpenSslSession final : public TlsSession {
 public:
  // Takes `ssl`, which owns both BIOs.
  OpenSslSession(SSL* ssl, BIO* in, BIO* out) : ssl_(ssl), in_(in), out_(out) {}

  State receive(const void* data, std::size_t size, std::string& plain,
                std::string& toSend) override {
    if (state_ == State::failed || state_ == State::closed) return state_;
    ERR_clear_error();
    if (size > 0 && BIO_write(in_, data, static_cast<int>(size)) != static_cast<int>(size))
      return fail("out of memory", toSend);
    if (state_ == State::handshaking) {
      const int done = SSL_do_handshake(ssl_.get());
      if (done != 1) {
        const int why = SSL_get_error(ssl_.get(), done);
        if (why == SSL_ERROR_WANT_READ) {
          drain(out_, toSend);
          return state_;
        }
        return fail(openSslError("handshake failed"), toSend);
      }
      state_ = State::open;
    }
    char buffer[16384];
    for (;;) {
      const int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (got > 0) {
        plain.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      const int why = SSL_get_error(ssl_.get(), got);
      if (why == SSL_ERROR_WANT_READ) break;
      if (why == SSL_ERROR_ZERO_RETURN) {
        state_ = State::closed;
        break;
      }
      return fail(openSslError("bad record"), toSend);
    }
    drain(out_, toSend);
    return state_;
  }

  bool seal(const void* data, std::size_t size, std::string& toSend) override {
    if (state_ != State::open) return false;
    ERR_clear_error();
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      // A memory BIO takes all, so a write completes whole.
      const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
      if (SSL_write(ssl_.get(), bytes, chunk) != chunk) {
        failure_ = openSslError("write failed");
        state_ = State::failed;
        return false;
      }
      bytes += chunk;
      size -= static_cast<std::size_t>(chunk);
    }
    drain(out_, toSend);
    return true;
  }

  std::string failure() const override { return failure_; }

 private:
  State fail(std::string why, std::string& toSend) {
    failure_ = std::move(why);
    state_ = State::failed;
    drain(out_, toSend);  // the alert, when OpenSSL made one
    return state_;
  }

  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  State state_ = State::handshaking;
  std::string failure_;
};

class OpenSslConfig final : public TlsServerConfig {
 public:
  explicit OpenSslConfig(SSL_CTX* ctx) : ctx_(ctx) {}

  std::unique_ptr<TlsSession> newSession() override {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    if (!ssl) return nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      return nullptr;
    }
    // An empty memory BIO asks for more rather than reporting the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    return std::make_unique<OpenSslSession>(ssl.release(), in, out);
  }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
};

}  // namespace

std::unique_ptr<TlsServerConfig> TlsServerConfig::fromPem(const std::string& certificatePem,
                                                          const std::string& keyPem,
                                                          std::string& error) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    error = openSslError("cannot set up TLS");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // No session tickets or cache: every connection makes a full handshake, and the server
  // keeps no state between connections.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // AES-128-GCM first: as safe as the 256-bit kind for this use, and a quarter cheaper per
  // audio block, which is sealed and opened on the streaming path.
  SSL_CTX_set_ciphersuites(ctx.get(),
                           "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_cipher_list(ctx.get(),
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

  auto certBio = readOnlyBio(certificatePem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    error = "no certificate in the certificate file";
    return nullptr;
  }
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    error = "the certificate cannot be used: " + openSslError("unknown reason");
    return nullptr;
  }
  while (X509* more = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), more) != 1) {
      X509_free(more);
      error = "a certificate of the chain cannot be used: " + openSslError("unknown reason");
      return nullptr;
    }
  }
  ERR_clear_error();  // the end of the file reads as an error

  auto keyBio = readOnlyBio(keyPem);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) {
    ERR_clear_error();
    error = "no unencrypted private key in the key file";
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    error = "the key does not belong to the certificate";
    return nullptr;
  }
  return std::make_unique<OpenSslConfig>(ctx.release());
}

}  // namespace brellow
