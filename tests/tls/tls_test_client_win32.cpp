// Schannel's client, driven through InitializeSecurityContext over memory. Schannel's own
// check of the server is off (manual validation): the client accepts the server's certificate
// when the given authority signed it, it is valid now, and its alternative names carry the
// host — the checks the OpenSSL client makes, for a chain of one certificate below the
// authority.
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <vector>

#include "platform/win32_text.h"
#include "tests/tls/tls_test_client.h"
#include "tls/crypto_win32.h"

namespace brellow::test {

namespace {

using win32::UniqueCertContext;

// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the output token, which is why step frees it
// with FreeContextBuffer.
constexpr ULONG kClientFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                               ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                               ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// How many bytes at the end of the input Schannel left unconsumed. It reports them by turning one
// of the spare empty buffers into a SECBUFFER_EXTRA, so callers must pass such a spare.
std::size_t extraOf(const SecBuffer* buffers, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (buffers[i].BufferType == SECBUFFER_EXTRA) return buffers[i].cbBuffer;
  return 0;
}

// Whether the alternative names of `certificate` carry `host`: an address among its
// iPAddress names, else a name among its dNSName names (ignoring case).
bool namesHost(PCCERT_CONTEXT certificate, const std::string& host) {
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                        certificate->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!extension ||
      !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size))
    return false;
  unsigned char address[16];
  std::size_t addressSize = 0;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) addressSize = 4;
  else if (inet_pton(AF_INET6, host.c_str(), address) == 1) addressSize = 16;
  const std::wstring wideHost = utf8ToWide(host);
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    // An address host matches only iPAddress entries and a name only dNSName entries, so an
    // address written as a DNS name does not count.
    if (addressSize > 0)
      found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
              entry.IPAddress.cbData == addressSize &&
              std::equal(address, address + addressSize, entry.IPAddress.pbData);
    else
      found = entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME &&
              CompareStringOrdinal(entry.pwszDNSName, -1, wideHost.c_str(), -1, TRUE) ==
                  CSTR_EQUAL;
  }
  // CRYPT_DECODE_ALLOC_FLAG had the decoder allocate `names` with LocalAlloc.
  LocalFree(names);
  return found;
}

// Collects the server's bytes in `pending_` and gives them to step while handshaking and to
// decrypt once open. Both remove what Schannel consumed, so a partial record stays at the front
// until the rest arrives.
class SchannelClient final : public TlsTestClient {
 public:
  SchannelClient(UniqueCertContext authority, std::string host, CredHandle credentials)
      : authority_(std::move(authority)), host_(std::move(host)), credentials_(credentials) {
    // An invalid handle marks that no context exists yet: step reads it as the first call, and the
    // destructor then has nothing to delete.
    SecInvalidateHandle(&context_);
  }
  // A copy would release the same Schannel handles twice.
  SchannelClient(const SchannelClient&) = delete;
  SchannelClient& operator=(const SchannelClient&) = delete;
  ~SchannelClient() override {
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
    FreeCredentialsHandle(&credentials_);
  }

  std::string hello() override {
    std::string toServer;
    // With no input and no context yet, Schannel produces the client hello.
    step(0, toServer);
    return toServer;
  }

  State receive(const std::string& fromServer, std::string& plain,
                std::string& toServer) override {
    pending_ += fromServer;
    // One delivery may hold several messages, or the end of the handshake followed by application
    // data, so the state is looked at again on each turn.
    while (state_ != State::failed && !pending_.empty()) {
      const std::size_t before = pending_.size();
      if (state_ == State::handshaking)
        step(pending_.size(), toServer);
      else
        decrypt(plain, toServer);
      // Nothing consumed means that the message is incomplete; looping again without new bytes
      // would never end.
      if (pending_.size() == before) break;
    }
    return state_;
  }

  bool seal(const std::string& plain, std::string& toServer) override {
    // Plaintext above the stream's limit is refused, not split into several records.
    if (state_ != State::open || plain.size() > sizes_.cbMaximumMessage) return false;
    std::string record(sizes_.cbHeader + plain.size() + sizes_.cbTrailer, '\0');
    std::copy(plain.begin(), plain.end(), record.begin() + sizes_.cbHeader);
    char* at = record.data();
    // EncryptMessage works in place, so header, data and trailer must lie next to each other in
    // `record`.
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, at},
        {static_cast<unsigned long>(plain.size()), SECBUFFER_DATA, at + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, at + sizes_.cbHeader + plain.size()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return false;
    // The trailer was sized for the worst case and EncryptMessage sets the real length. With a
    // 5-byte header, 100 bytes of data and a trailer that shrinks from 64 to 17, the record goes
    // from 169 to 122 bytes.
    record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    toServer += record;
    return true;
  }

  bool updateKeys(std::string&) override { return false; }
  bool close(std::string&) override { return false; }

 private:
  // One InitializeSecurityContext call over the first `size` bytes of `pending_`.
  void step(std::size_t size, std::string& toServer) {
    // The second buffer is the spare in which Schannel reports leftover input.
    SecBuffer in[2] = {{static_cast<unsigned long>(size), SECBUFFER_TOKEN, pending_.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    // The first call passes no context and receives a new one in `made`; later calls pass
    // `context_` and update it in place.
    const bool first = !SecIsValidHandle(&context_);
    std::wstring target = utf8ToWide(host_);
    unsigned long attributes = 0;
    CtxtHandle made;
    SecInvalidateHandle(&made);
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, first ? nullptr : &context_, target.data(), kClientFlags, 0, 0,
        size > 0 ? &inDesc : nullptr, 0, first ? &made : nullptr, &outDesc, &attributes,
        nullptr);
    if (first && SecIsValidHandle(&made)) context_ = made;
    // Output is passed on before the status is looked at, so an alert that comes with a failure is
    // still sent.
    if (out.pvBuffer) {
      toServer.append(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
      FreeContextBuffer(out.pvBuffer);
    }
    // `pending_` stays whole here: Schannel wants the same bytes again with more behind them.
    if (status == SEC_E_INCOMPLETE_MESSAGE) return;
    // Keeps only the unconsumed tail. With 300 bytes given and 50 reported as extra, the first 250
    // go; with no extra, all 300 do.
    pending_.erase(0, size - std::min<std::size_t>(size, extraOf(in, 2)));
    if (status == SEC_I_CONTINUE_NEEDED) return;
    if (status == SEC_E_OK && state_ == State::open) return;  // a message after the handshake
    // The order matters: the certificate can be checked only after the handshake succeeds, and
    // seal needs `sizes_` filled before the state is open. A failure in any of the three ends the
    // connection.
    state_ = status == SEC_E_OK && serverIsTrusted() &&
                     QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) ==
                         SEC_E_OK
                 ? State::open
                 : State::failed;
  }

  // The checks Schannel leaves to the client here (see the top of the file).
  bool serverIsTrusted() {
    PCCERT_CONTEXT received = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received) !=
        SEC_E_OK)
      return false;
    // The caller has to free the context that Schannel returns, so it gets an owner at once.
    const UniqueCertContext server(received);
    // The signature is checked directly against the given authority's key, so no intermediate
    // certificate is accepted. CertVerifyTimeValidity with a null time uses the current time and
    // returns 0 inside the validity period.
    return CertCompareCertificateName(X509_ASN_ENCODING, &server.get()->pCertInfo->Issuer,
                                      &authority_.get()->pCertInfo->Subject) &&
           CryptVerifyCertificateSignatureEx(
               0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
               const_cast<CERT_CONTEXT*>(server.get()), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
               const_cast<CERT_CONTEXT*>(authority_.get()), 0, nullptr) &&
           CertVerifyTimeValidity(nullptr, server.get()->pCertInfo) == 0 &&
           namesHost(server.get(), host_);
  }

  void decrypt(std::string& plain, std::string& toServer) {
    // DecryptMessage decrypts inside `pending_` and relabels these buffers as header, data,
    // trailer and extra. The three empty ones give it room to do so.
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(pending_.size()), SECBUFFER_DATA, pending_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      state_ = State::failed;
      return;
    }
    // The plaintext lies inside `pending_`, so it must be copied out before the erase below.
    for (const SecBuffer& b : buffers)
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
        plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    // Drops the finished record and keeps what follows it. After SEC_I_RENEGOTIATE the rest is the
    // handshake message that step has to process.
    pending_.erase(0, pending_.size() - std::min(pending_.size(), extraOf(buffers, 4)));
    // TLS 1.3 tickets and key updates go back through InitializeSecurityContext.
    if (status == SEC_I_RENEGOTIATE) step(pending_.size(), toServer);
  }

  UniqueCertContext authority_;
  std::string host_;
  CredHandle credentials_;
  CtxtHandle context_;
  // Filled when the handshake completes; zero until then.
  SecPkgContext_StreamSizes sizes_{};
  // Bytes from the server that Schannel has not consumed yet.
  std::string pending_;
  State state_ = State::handshaking;
};

}  // namespace

std::unique_ptr<TlsTestClient> TlsTestClient::create(const std::string& authorityPem,
                                                     const std::string& host, Versions versions) {
  // Null tells the caller that this client does not offer these narrowed versions.
  if (versions == Versions::onlyTls12 || versions == Versions::onlyChaCha20) return nullptr;
  UniqueCertContext authority = win32::firstCertificate(authorityPem);
  if (!authority.valid()) return nullptr;
  // TLS 1.1 alone through the older credentials: some systems take the newer ones but ignore
  // the versions they disable.
  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  // Manual validation leaves the server's certificate to serverIsTrusted, and no default
  // credentials keeps Schannel from picking a client certificate by itself.
  legacy.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_1_CLIENT;
  TLS_PARAMETERS parameters{};
  // The field lists what is disabled, so the complement of the two client bits leaves just TLS 1.2
  // and 1.3.
  parameters.grbitDisabledProtocols = ~DWORD{SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT};
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  void* settings = versions == Versions::onlyTls11 ? static_cast<void*>(&legacy) : &modern;
  CredHandle credentials;
  TimeStamp expiry;
  if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                SECPKG_CRED_OUTBOUND, nullptr, settings, nullptr, nullptr,
                                &credentials, &expiry) != SEC_E_OK)
    return nullptr;
  // The client takes over `credentials` and frees them in its destructor.
  return std::make_unique<SchannelClient>(std::move(authority), host, credentials);
}

}  // namespace brellow::test

namespace brellow::test {

std::string serverHandshakeGap() {
  // Wine's ntdll exports wine_get_version and that of Windows does not, so finding the export
  // tells them apart.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll && GetProcAddress(ntdll, "wine_get_version"))
    return "Wine's Schannel has no server side: AcceptSecurityContext answers "
           "SEC_E_UNSUPPORTED_FUNCTION";
  return {};
}

}  // namespace brellow::test
