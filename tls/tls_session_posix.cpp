// OpenSSL side: sessions over memory BIOs, so that the caller moves every byte itself.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "tls/tls13_records.h"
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

// The bytes one call hands a session's SSL object: its input, read in place, and the string
// its output is appended to. OpenSSL reads and writes through it directly, so no record is
// copied into a buffer of a BIO's own and out again.
struct Passage {
  const char* in = nullptr;
  std::size_t inLeft = 0;
  std::string* out = nullptr;
};

int passageWrite(BIO* bio, const char* data, int size) {
  auto* passage = static_cast<Passage*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!passage->out) return -1;
  passage->out->append(data, static_cast<std::size_t>(size));
  return size;
}

int passageRead(BIO* bio, char* data, int size) {
  auto* passage = static_cast<Passage*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (passage->inLeft == 0) {
    BIO_set_retry_read(bio);  // "more later", not the end of the stream
    return -1;
  }
  const std::size_t count = std::min(passage->inLeft, static_cast<std::size_t>(size));
  std::memcpy(data, passage->in, count);
  passage->in += count;
  passage->inLeft -= count;
  return static_cast<int>(count);
}

long passageControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<Passage*>(BIO_get_data(bio))->inLeft);
    default:
      return 0;
  }
}

int passageCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* passageMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "passage");
    if (made) {
      BIO_meth_set_write(made, passageWrite);
      BIO_meth_set_read(made, passageRead);
      BIO_meth_set_ctrl(made, passageControl);
      BIO_meth_set_create(made, passageCreate);
    }
    return made;
  }();
  return method;
}

class OpenSslSession final : public TlsSession {
 public:
  // Takes `ssl`; `bio` (a passage BIO) becomes the SSL object's, both ways.
  OpenSslSession(SSL* ssl, BIO* bio) : ssl_(ssl) {
    BIO_set_data(bio, &passage_);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, this);
  }

  // OpenSSL's thread, inside a call of ours: one line of the handshake's secrets. The two
  // application traffic secrets are kept until the records take them over.
  void secretLine(const char* line) { secrets_.note(line); }

  State receive(const void* data, std::size_t size, PlainOut& plain,
                std::string& toSend) override {
    if (state_ == State::failed || state_ == State::closed) return state_;
    if (records_)
      return fromRecords(records_->receive(static_cast<const char*>(data), size, plain, toSend));
    ERR_clear_error();  // SSL_get_error reads the thread's queue: nothing stale may be there
    passage_ = {static_cast<const char*>(data), size, &toSend};
    const State after = readAll(plain);
    passage_ = {};
    return after;
  }

  bool seal(const void* head, std::size_t headSize, const void* body, std::size_t bodySize,
            std::string& toSend) override {
    if (state_ != State::open) return false;
    const TwoPieces pieces{static_cast<const unsigned char*>(head), headSize,
                           static_cast<const unsigned char*>(body), bodySize};
    if (records_) {
      if (!records_->seal(pieces, toSend)) fromRecords(tls13::Records::State::failed);
      return state_ == State::open;
    }
    // OpenSSL makes a record of each write: the pieces are gathered first.
    gathered_.assign(static_cast<const char*>(head), headSize);
    if (bodySize > 0) gathered_.append(static_cast<const char*>(body), bodySize);
    const char* data = gathered_.data();
    std::size_t size = gathered_.size();
    passage_ = {nullptr, 0, &toSend};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
      // The passage takes everything, so a write completes whole.
      const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
      if (SSL_write(ssl_.get(), bytes, chunk) != chunk) {
        failure_ = openSslError("write failed");
        state_ = State::failed;
        break;
      }
      bytes += chunk;
      size -= static_cast<std::size_t>(chunk);
    }
    passage_ = {};
    return state_ == State::open;
  }

  std::string failure() const override { return failure_; }

 private:
  // Runs the handshake on, then reads every record the passage's input completes.
  State readAll(PlainOut& plain) {
    if (state_ == State::handshaking) {
      const int done = SSL_do_handshake(ssl_.get());
      if (done != 1) {
        if (SSL_get_error(ssl_.get(), done) == SSL_ERROR_WANT_READ) return state_;
        return fail(openSslError("handshake failed"));
      }
      state_ = State::open;
      if (takeOverRecords()) {
        const char* rest = passage_.in;
        const std::size_t restSize = passage_.inLeft;
        passage_.inLeft = 0;
        return fromRecords(records_->receive(rest, restSize, plain, *passage_.out));
      }
      // OpenSSL goes on with the records: it may now read ahead of the one it opens.
      SSL_set_read_ahead(ssl_.get(), 1);
    }
    char buffer[16384];
    for (;;) {
      const int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (got > 0) {
        plain.append(buffer, static_cast<std::size_t>(got));
        // Nothing more to read, neither decrypted nor read ahead: no second call just to hear
        // "want more".
        if (!SSL_has_pending(ssl_.get()) && passage_.inLeft == 0) return state_;
        continue;
      }
      const int why = SSL_get_error(ssl_.get(), got);
      if (why == SSL_ERROR_WANT_READ) return state_;
      if (why == SSL_ERROR_ZERO_RETURN) return state_ = State::closed;
      return fail(openSslError("bad record"));
    }
  }

  // At the end of the handshake: TLS 1.3 with AES-128-GCM (what this server prefers) goes on
  // with records of our own, unless OpenSSL has already read past its last handshake record.
  // Nothing has been sealed or opened under the application keys yet: this server sends no
  // tickets and OpenSSL read exactly up to the client's Finished (no read-ahead while
  // handshaking).
  bool takeOverRecords() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    if (SSL_version(ssl_.get()) == TLS1_3_VERSION && cipher &&
        SSL_CIPHER_get_protocol_id(cipher) == tls13::kSuite && !SSL_has_pending(ssl_.get()))
      records_ = secrets_.take(true);
    secrets_.wipe();
    // OpenSSL's record buffers are not needed any more (about 34 KB a connection).
    if (records_) SSL_free_buffers(ssl_.get());
    return records_ != nullptr;
  }

  State fromRecords(tls13::Records::State state) {
    switch (state) {
      case tls13::Records::State::open:
        return state_;
      case tls13::Records::State::closed:
        return state_ = State::closed;
      case tls13::Records::State::failed:
        break;
    }
    return fail(records_->failure());
  }

  // The alert OpenSSL made, if any, has gone out through the passage already.
  State fail(std::string why) {
    failure_ = std::move(why);
    return state_ = State::failed;
  }

  Passage passage_;
  std::unique_ptr<SSL, SslFree> ssl_;  // after passage_: freed first, with its BIO
  std::unique_ptr<tls13::Records> records_;  // set once the records are ours
  std::string gathered_;                     // OpenSSL's records: what one seal() writes
  tls13::TrafficSecrets secrets_;            // until the handshake ends
  State state_ = State::handshaking;
  std::string failure_;
};

class OpenSslConfig final : public TlsServerConfig {
 public:
  explicit OpenSslConfig(SSL_CTX* ctx) : ctx_(ctx) {}

  std::unique_ptr<TlsSession> newSession() override {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    const BIO_METHOD* method = passageMethod();
    BIO* bio = ssl && method ? BIO_new(method) : nullptr;
    if (!bio) return nullptr;
    SSL_set_accept_state(ssl.get());
    return std::make_unique<OpenSslSession>(ssl.release(), bio);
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
  // The application traffic secrets reach the session, which seals and opens TLS 1.3 records
  // itself once the handshake is done. They are never written anywhere.
  SSL_CTX_set_keylog_callback(ctx.get(), [](const SSL* ssl, const char* line) {
    if (auto* session = static_cast<OpenSslSession*>(SSL_get_app_data(ssl)))
      session->secretLine(line);
  });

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
