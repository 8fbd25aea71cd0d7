#pragma once
// CryptoAPI pieces that the certificates and the sessions share on Windows: owners for the
// handles, PEM blocks, and RSA private keys between PKCS#8 (or PKCS#1) and CryptoAPI's
// PRIVATEKEYBLOB. Only RSA keys: they are what CryptoAPI's providers and Schannel take on
// every Windows version. Include after <windows.h> and <wincrypt.h>. Threads: any.

#include <string>
#include <vector>

#include "platform/unique_resource.h"

namespace brellow::win32 {

struct CryptProvTraits {
  using Value = HCRYPTPROV;
  static HCRYPTPROV none() { return 0; }
  static bool valid(HCRYPTPROV p) { return p != 0; }
  static bool release(HCRYPTPROV p) { return CryptReleaseContext(p, 0) != FALSE; }
};
using UniqueCryptProv = UniqueResource<CryptProvTraits>;

struct CryptKeyTraits {
  using Value = HCRYPTKEY;
  static HCRYPTKEY none() { return 0; }
  static bool valid(HCRYPTKEY k) { return k != 0; }
  static bool release(HCRYPTKEY k) { return CryptDestroyKey(k) != FALSE; }
};
using UniqueCryptKey = UniqueResource<CryptKeyTraits>;

struct CertContextTraits {
  using Value = PCCERT_CONTEXT;
  static PCCERT_CONTEXT none() { return nullptr; }
  static bool valid(PCCERT_CONTEXT c) { return c != nullptr; }
  static bool release(PCCERT_CONTEXT c) { return CertFreeCertificateContext(c) != FALSE; }
};
using UniqueCertContext = UniqueResource<CertContextTraits>;

struct CertStoreTraits {
  using Value = HCERTSTORE;
  static HCERTSTORE none() { return nullptr; }
  static bool valid(HCERTSTORE s) { return s != nullptr; }
  static bool release(HCERTSTORE s) { return CertCloseStore(s, 0) != FALSE; }
};
using UniqueCertStore = UniqueResource<CertStoreTraits>;

// A key container of a name of its own in the user's key store, with one imported key, deleted
// (key and all) when it goes. For what needs a key by container name (Schannel), and for
// signing with an imported key: some systems keep keys imported into a provider without a
// container in the user's default container.
class TemporaryKeyContainer {
 public:
  TemporaryKeyContainer() = default;
  TemporaryKeyContainer(const TemporaryKeyContainer&) = delete;
  TemporaryKeyContainer& operator=(const TemporaryKeyContainer&) = delete;
  ~TemporaryKeyContainer();

  // Makes the container and imports the PRIVATEKEYBLOB `blob` into it, not exportable (as
  // AT_SIGNATURE for CALG_RSA_SIGN, AT_KEYEXCHANGE for CALG_RSA_KEYX). False with
  // GetLastError() set on failure. Once only.
  bool create(const std::string& blob);

  HCRYPTPROV provider() const { return provider_.get(); }

  // Points `certificate` at this container's key `keySpec`.
  bool attachTo(PCCERT_CONTEXT certificate, DWORD keySpec);

 private:
  std::wstring name_;
  UniqueCryptProv provider_;
  UniqueCryptKey key_;
};

// The DER of every PEM block labelled `label` ("CERTIFICATE", ...) in `pem`, in order.
std::vector<std::string> pemBlocks(const std::string& pem, const std::string& label);

// `der` as a PEM block labelled `label`, with lines of 64 characters and "\n" line ends.
std::string pemBlock(const std::string& der, const std::string& label);

// The first certificate in `pem` as a context of its own (in no store); none when there is none.
UniqueCertContext firstCertificate(const std::string& pem);

// The RSA private key in `keyPem` (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY",
// unencrypted) as a PRIVATEKEYBLOB for `algorithm` (CALG_RSA_SIGN or CALG_RSA_KEYX). False with
// `error` when there is no such key, or when the key is of a type other than RSA (named).
bool rsaKeyBlobFromPem(const std::string& keyPem, ALG_ID algorithm, std::string& blob,
                       std::string& error);

// The RSA key pair of PRIVATEKEYBLOB `blob` as PKCS#8 PEM ("PRIVATE KEY"); empty when `blob` is
// not an RSA PRIVATEKEYBLOB.
std::string pkcs8PemFromKeyBlob(const std::string& blob);

// A provider of RSA and SHA-2 with no key container: the keys made or imported into it are gone
// with it. None on failure (GetLastError() says why).
UniqueCryptProv ephemeralProvider();

// Whether the public key of `keySpec` in `provider` is the one `certificate` carries.
bool keyMatchesCertificate(HCRYPTPROV provider, DWORD keySpec, PCCERT_CONTEXT certificate);

// The system's text for `code` (GetLastError() or an SECURITY_STATUS), after `what` and ": ".
std::string errorText(const std::string& what, DWORD code);

}  // namespace brellow::win32
