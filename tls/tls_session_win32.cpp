// Schannel side: sessions driven through AcceptSecurityContext, DecryptMessage and
// EncryptMessage in stream mode over the bytes the caller hands in.
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
// SCH_CREDENTIALS, the only credentials that can enable TLS 1.3, need UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tls/crypto_win32.h"
#include "tls/tls_session.h"

namespace brellow {

namespace {

using win32::UniqueCertContext;
using win32::UniqueCertStore;

// The longest record TLS allows: a 5-byte header and at most 2^14 + 2048 bytes of ciphertext.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecordBody = 16384 + 2048;

// What may wait for Schannel to read it: a few records (a handshake message may span some).
constexpr std::size_t kMaxPending = 4 * (kRecordHeader + kMaxRecordBody);

constexpr DWORD kServerProtocols = SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER;

constexpr ULONG kAcceptFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                               ASC_REQ_CONFIDENTIALITY | ASC_REQ_EXTENDED_ERROR |
                               ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;

std::string statusText(const std::string& what, SECURITY_STATUS status) {
  return win32::errorText(what, static_cast<DWORD>(status));
}

// The server's inbound credentials with everything they refer to. Shared by the configuration
// and its sessions, so that a session may outlive the configuration; SSPI lets any thread use
// the handle.
struct Credentials {
  Credentials() { SecInvalidateHandle(&handle); }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (SecIsValidHandle(&handle)) FreeCredentialsHandle(&handle);
  }

  CredHandle handle;
  UniqueCertStore store;         // the certificate and its chain, in memory
  UniqueCertContext leaf;        // the server's certificate, in `store`
  win32::TemporaryKeyContainer key;
};

// TLS 1.2 and 1.3 through SCH_CREDENTIALS; where the system does not know those (before
// Windows 10 1809), TLS 1.2 through SCHANNEL_CRED.
SECURITY_STATUS acquire(Credentials& credentials) {
  PCCERT_CONTEXT leaf = credentials.leaf.get();
  TimeStamp expiry;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = ~kServerProtocols;
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.cCreds = 1;
  modern.paCred = &leaf;
  modern.dwFlags = SCH_USE_STRONG_CRYPTO;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  const SECURITY_STATUS status = AcquireCredentialsHandleW(
      nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND, nullptr, &modern,
      nullptr, nullptr, &credentials.handle, &expiry);
  if (status == SEC_E_OK) return status;
  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.cCreds = 1;
  legacy.paCred = &leaf;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
  legacy.dwFlags = SCH_USE_STRONG_CRYPTO;
  if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                nullptr, &legacy, nullptr, nullptr, &credentials.handle,
                                &expiry) == SEC_E_OK)
    return SEC_E_OK;
  return status;
}

// Puts every certificate of `pem` into a new memory store; the first becomes `leaf`.
bool loadCertificates(const std::string& pem, Credentials& credentials, std::string& error) {
  const std::vector<std::string> blocks = win32::pemBlocks(pem, "CERTIFICATE");
  if (blocks.empty()) {
    error = "no certificate in the certificate file";
    return false;
  }
  credentials.store = UniqueCertStore(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!credentials.store.valid()) {
    error = win32::errorText("cannot open a certificate store", GetLastError());
    return false;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(
            credentials.store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
            reinterpret_cast<const BYTE*>(blocks[i].data()),
            static_cast<DWORD>(blocks[i].size()), CERT_STORE_ADD_ALWAYS,
            i == 0 ? &added : nullptr)) {
      error = i == 0 ? "no certificate in the certificate file"
                     : "a certificate of the chain cannot be used";
      return false;
    }
    if (i == 0) credentials.leaf = UniqueCertContext(added);
  }
  return true;
}

bool loadKey(const std::string& keyPem, Credentials& credentials, std::string& error) {
  std::string blob;
  if (!win32::rsaKeyBlobFromPem(keyPem, CALG_RSA_KEYX, blob, error)) return false;
  const bool stored = credentials.key.create(blob);
  const DWORD why = GetLastError();
  SecureZeroMemory(blob.data(), blob.size());
  if (!stored) {
    error = win32::errorText("cannot store the key for Schannel", why);
    return false;
  }
  if (!win32::keyMatchesCertificate(credentials.key.provider(), AT_KEYEXCHANGE,
                                    credentials.leaf.get())) {
    error = "the key does not belong to the certificate";
    return false;
  }
  if (!credentials.key.attachTo(credentials.leaf.get(), AT_KEYEXCHANGE)) {
    error = win32::errorText("cannot attach the key to the certificate", GetLastError());
    return false;
  }
  return true;
}

// The output of one AcceptSecurityContext call, which SSPI allocates (ASC_REQ_ALLOCATE_MEMORY);
// freed when it goes.
struct SspiBuffers {
  SecBuffer buffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
  SspiBuffers() = default;
  SspiBuffers(const SspiBuffers&) = delete;
  SspiBuffers& operator=(const SspiBuffers&) = delete;
  ~SspiBuffers() {
    for (SecBuffer& b : buffers)
      if (b.pvBuffer) FreeContextBuffer(b.pvBuffer);
  }
  // Appends what Schannel wrote for the peer: the handshake token, else an alert.
  void appendTo(std::string& out) const {
    for (const SecBuffer& b : buffers)
      if (b.pvBuffer && b.cbBuffer > 0)
        out.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
  }
};

// How many bytes at the end of a stream input that Schannel left unread (SECBUFFER_EXTRA).
std::size_t extraOf(const SecBuffer* buffers, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (buffers[i].BufferType == SECBUFFER_EXTRA) return buffers[i].cbBuffer;
  return 0;
}

class SchannelSession final : public TlsSession {
 public:
  explicit SchannelSession(std::shared_ptr<Credentials> credentials)
      : credentials_(std::move(credentials)) {
    SecInvalidateHandle(&context_);
  }
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;
  ~SchannelSession() override {
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
  }

  State receive(const void* data, std::size_t size, PlainOut& plain,
                std::string& toSend) override {
    if (state_ == State::failed || state_ == State::closed) return state_;
    pending_.append(static_cast<const char*>(data), size);
    while (state_ != State::failed && state_ != State::closed) {
      std::size_t whole = 0;
      if (!wholeRecords(whole)) return fail("the peer does not speak TLS");
      // Schannel only sees whole records: some versions fail on a part of a record.
      if (whole == 0) break;
      const std::size_t before = pending_.size();
      if (state_ == State::handshaking)
        accept(whole, toSend);
      else
        decrypt(whole, plain, toSend);
      if (pending_.size() == before) break;  // Schannel waits for more records
    }
    if (pending_.size() > kMaxPending) return fail("the peer's handshake message is too long");
    return state_;
  }

  bool seal(const void* head, std::size_t headSize, const void* body, std::size_t bodySize,
            std::string& toSend) override {
    if (state_ != State::open) return false;
    const TwoPieces pieces{static_cast<const unsigned char*>(head), headSize,
                           static_cast<const unsigned char*>(body), bodySize};
    const std::size_t start = toSend.size();
    for (std::size_t from = 0; from < pieces.size(); from += sizes_.cbMaximumMessage) {
      const std::size_t chunk = std::min<std::size_t>(pieces.size() - from, sizes_.cbMaximumMessage);
      if (!encrypt(pieces, from, chunk, toSend)) {
        toSend.resize(start);
        return false;
      }
    }
    return true;
  }

  std::string failure() const override { return failure_; }

 private:
  // Sets `whole` to the length of the complete records at the front of `pending_`. False when
  // a record, as far as it has arrived, cannot be TLS: an unknown content type, a version
  // other than 3.x, or longer than TLS allows.
  bool wholeRecords(std::size_t& whole) const {
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
    whole = 0;
    while (whole < pending_.size()) {
      const std::size_t left = pending_.size() - whole;
      if (byte(whole) < 20 || byte(whole) > 23) return false;
      if (left > 1 && byte(whole + 1) != 3) return false;
      if (left < kRecordHeader) return true;
      const std::size_t body = std::size_t{byte(whole + 3)} << 8 | byte(whole + 4);
      if (body > kMaxRecordBody) return false;
      if (left < kRecordHeader + body) return true;
      whole += kRecordHeader + body;
    }
    return true;
  }

  // One step of the handshake over the first `size` bytes of `pending_`; what Schannel read
  // leaves `pending_`.
  void accept(std::size_t size, std::string& toSend) {
    SecBuffer in[2] = {{static_cast<unsigned long>(size), SECBUFFER_TOKEN,
                        pending_.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SspiBuffers out;
    const bool first = !SecIsValidHandle(&context_);
    CtxtHandle made;
    SecInvalidateHandle(&made);
    unsigned long attributes = 0;
    const SECURITY_STATUS status =
        AcceptSecurityContext(&credentials_->handle, first ? nullptr : &context_, &inDesc,
                              kAcceptFlags, 0, first ? &made : nullptr, &out.desc, &attributes,
                              nullptr);
    if (first && SecIsValidHandle(&made)) context_ = made;
    out.appendTo(toSend);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return;
    pending_.erase(0, size - std::min(size, extraOf(in, 2)));
    if (status == SEC_I_CONTINUE_NEEDED) return;
    if (status != SEC_E_OK) {
      fail(statusText("handshake failed", status));
      return;
    }
    const SECURITY_STATUS queried =
        QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (queried != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
      fail(statusText("cannot size the records", queried));
      return;
    }
    // The credentials restrict the versions already; this holds where a system ignores that.
    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
        (connection.dwProtocol & kServerProtocols) == 0) {
      fail("the peer's TLS version is older than 1.2");
      return;
    }
    tls13_ = (connection.dwProtocol & SP_PROT_TLS1_3_SERVER) != 0;
    state_ = State::open;
  }

  // Decrypts the first record of the `size` bytes of whole records at the front of `pending_`.
  void decrypt(std::size_t size, PlainOut& plain, std::string& toSend) {
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(size), SECBUFFER_DATA, pending_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return;
    if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE) {
      for (const SecBuffer& b : buffers)
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
          plain.append(b.pvBuffer, b.cbBuffer);
    }
    const std::size_t consumed = size - std::min(size, extraOf(buffers, 4));
    if (status == SEC_I_CONTEXT_EXPIRED) {
      state_ = State::closed;
      pending_.clear();
      return;
    }
    if (status == SEC_I_RENEGOTIATE) {
      afterHandshake(consumed, toSend);
      return;
    }
    if (status != SEC_E_OK) {
      fail(statusText("bad record", status));
      return;
    }
    pending_.erase(0, consumed);
  }

  // A handshake message after the handshake, in the `consumed` bytes DecryptMessage read. TLS
  // 1.3 has some (a key update): Schannel then wants AcceptSecurityContext called with the
  // records that follow, if any. In TLS 1.2 it would be a renegotiation, which this server
  // does not do.
  void afterHandshake(std::size_t consumed, std::string& toSend) {
    if (!tls13_) {
      fail("the peer asked to renegotiate");
      return;
    }
    pending_.erase(0, consumed);
    std::size_t whole = 0;
    if (!wholeRecords(whole)) {
      fail("the peer does not speak TLS");
      return;
    }
    state_ = State::handshaking;
    accept(whole, toSend);
  }

  // Appends the record for the `size` bytes at `data` (at most cbMaximumMessage) to `out`.
  // Appends one record of bytes [from, from + size) of `pieces` to `out`, sealed where it lies.
  bool encrypt(const TwoPieces& pieces, std::size_t from, std::size_t size, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + sizes_.cbHeader + size + sizes_.cbTrailer);
    char* at = out.data() + start;
    char* data = at + sizes_.cbHeader;
    pieces.each(from, size, [&data](const unsigned char* part, std::size_t count) {
      std::memcpy(data, part, count);
      data += count;
      return true;
    });
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, at},
        {static_cast<unsigned long>(size), SECBUFFER_DATA, at + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, at + sizes_.cbHeader + size},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) {
      out.resize(start);
      failure_ = statusText("cannot encrypt", status);
      state_ = State::failed;
      return false;
    }
    // The trailer may be shorter than the most it can be.
    out.resize(start + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    return true;
  }

  State fail(std::string why) {
    failure_ = std::move(why);
    state_ = State::failed;
    pending_.clear();
    return state_;
  }

  std::shared_ptr<Credentials> credentials_;
  CtxtHandle context_;
  SecPkgContext_StreamSizes sizes_{};
  bool tls13_ = false;
  std::string pending_;  // received bytes Schannel has not read yet: at most kMaxPending after receive()
  State state_ = State::handshaking;
  std::string failure_;
};

class SchannelConfig final : public TlsServerConfig {
 public:
  explicit SchannelConfig(std::shared_ptr<Credentials> credentials)
      : credentials_(std::move(credentials)) {}

  std::unique_ptr<TlsSession> newSession() override {
    return std::make_unique<SchannelSession>(credentials_);
  }

 private:
  std::shared_ptr<Credentials> credentials_;
};

}  // namespace

std::unique_ptr<TlsServerConfig> TlsServerConfig::fromPem(const std::string& certificatePem,
                                                          const std::string& keyPem,
                                                          std::string& error) {
  auto credentials = std::make_shared<Credentials>();
  if (!loadCertificates(certificatePem, *credentials, error) ||
      !loadKey(keyPem, *credentials, error))
    return nullptr;
  const SECURITY_STATUS status = acquire(*credentials);
  if (status != SEC_E_OK) {
    error = statusText("Schannel refuses the certificate and key", status);
    return nullptr;
  }
  return std::make_unique<SchannelConfig>(std::move(credentials));
}

}  // namespace brellow
