// CryptoAPI side: authorities and server certificates with RSA 2048 keys. New keys are made in
// providers without a key container; an authority's key is imported into a container that is
// deleted after signing. No key is left in the user's key store.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "platform/win32_text.h"
#include "tls/certificates.h"
#include "tls/crypto_win32.h"

namespace brellow {

namespace {

using win32::UniqueCertContext;
using win32::UniqueCryptKey;
using win32::UniqueCryptProv;

constexpr DWORD kRsa2048 = (2048u << 16) | CRYPT_EXPORTABLE;
constexpr ULONGLONG kTicksPerSecond = 10'000'000;  // FILETIME counts 100 ns
constexpr ULONGLONG kTicksFrom1601To1970 = 116'444'736'000'000'000ULL;
BYTE kNullParameters[] = {0x05, 0x00};

BYTE* bytesOf(std::string& s) { return reinterpret_cast<BYTE*>(s.data()); }

bool encode(LPCSTR type, const void* value, std::string& der) {
  DWORD size = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, 0, nullptr, nullptr, &size))
    return false;
  der.resize(size);
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, 0, nullptr, bytesOf(der), &size))
    return false;
  der.resize(size);
  return true;
}

bool fail(std::string& error, const std::string& what) {
  error = win32::errorText(what, GetLastError());
  return false;
}

// One extension's value, DER; `oid` is a static string.
struct Extension {
  const char* oid;
  bool critical;
  std::string value;
};

// A key pair, made in (or imported into) a provider of its own that keeps no container.
struct KeyPair {
  UniqueCryptProv provider;
  UniqueCryptKey key;  // AT_SIGNATURE in `provider`
};

bool newKeyPair(KeyPair& pair) {
  HCRYPTKEY key = 0;
  pair.provider = win32::ephemeralProvider();
  if (!pair.provider.valid() || !CryptGenKey(pair.provider.get(), AT_SIGNATURE, kRsa2048, &key))
    return false;
  pair.key = UniqueCryptKey(key);
  return true;
}

bool exportKey(const KeyPair& pair, std::string& pem) {
  DWORD size = 0;
  if (!CryptExportKey(pair.key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)) return false;
  std::string blob(size, '\0');
  if (!CryptExportKey(pair.key.get(), 0, PRIVATEKEYBLOB, 0, bytesOf(blob), &size)) return false;
  blob.resize(size);
  pem = win32::pkcs8PemFromKeyBlob(blob);
  SecureZeroMemory(blob.data(), blob.size());
  return !pem.empty();
}

// The public half of `pair`, as a certificate carries it. The struct points into `buffer`.
bool publicKeyOf(const KeyPair& pair, std::string& buffer, CERT_PUBLIC_KEY_INFO*& info) {
  DWORD size = 0;
  if (!CryptExportPublicKeyInfo(pair.provider.get(), AT_SIGNATURE, X509_ASN_ENCODING, nullptr,
                                &size))
    return false;
  buffer.assign(size, '\0');
  info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
  return CryptExportPublicKeyInfo(pair.provider.get(), AT_SIGNATURE, X509_ASN_ENCODING, info,
                                  &size);
}

// A name of one common name, in UTF-8 (a UTF8String).
bool encodeName(const std::string& commonName, std::string& der) {
  std::wstring wide = utf8ToWide(commonName);
  CERT_RDN_ATTR attribute{const_cast<char*>(szOID_COMMON_NAME), CERT_RDN_UTF8_STRING,
                          {static_cast<DWORD>(wide.size() * sizeof(wchar_t)),
                           reinterpret_cast<BYTE*>(wide.data())}};
  CERT_RDN rdn{1, &attribute};
  CERT_NAME_INFO name{1, &rdn};
  return encode(X509_UNICODE_NAME, &name, der);
}

bool basicConstraints(bool authority, Extension& out) {
  CERT_BASIC_CONSTRAINTS2_INFO info{authority ? TRUE : FALSE, FALSE, 0};
  out = {szOID_BASIC_CONSTRAINTS2, true, {}};
  return encode(X509_BASIC_CONSTRAINTS2, &info, out.value);
}

// `usage`: CERT_*_KEY_USAGE bits of the first byte.
bool keyUsage(BYTE usage, Extension& out) {
  DWORD unused = 0;
  while (unused < 7 && !(usage & (1u << unused))) ++unused;  // DER drops trailing zero bits
  CRYPT_BIT_BLOB bits{1, &usage, unused};
  out = {szOID_KEY_USAGE, true, {}};
  return encode(X509_KEY_USAGE, &bits, out.value);
}

bool serverAuthUsage(Extension& out) {
  LPSTR serverAuth = const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_ENHKEY_USAGE usage{1, &serverAuth};
  out = {szOID_ENHANCED_KEY_USAGE, false, {}};
  return encode(X509_ENHANCED_KEY_USAGE, &usage, out.value);
}

// The SHA-1 of the public key's bits, as identifiers of keys are usually made.
bool subjectKeyIdentifier(const CERT_PUBLIC_KEY_INFO& key, Extension& out) {
  std::string id;
  DWORD size = 20;
  id.assign(size, '\0');
  if (!CryptHashCertificate(0, CALG_SHA1, 0, key.PublicKey.pbData, key.PublicKey.cbData,
                            bytesOf(id), &size))
    return false;
  id.resize(size);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(id.size()), bytesOf(id)};
  out = {szOID_SUBJECT_KEY_IDENTIFIER, false, {}};
  return encode(X509_OCTET_STRING, &blob, out.value);
}

// Names the issuer's key as the issuer does (its own subject key identifier, else the hash of
// its public key).
bool authorityKeyIdentifier(PCCERT_CONTEXT issuer, Extension& out) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(issuer, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &size))
    return false;
  std::string id(size, '\0');
  if (!CertGetCertificateContextProperty(issuer, CERT_KEY_IDENTIFIER_PROP_ID, bytesOf(id), &size))
    return false;
  id.resize(size);
  CERT_AUTHORITY_KEY_ID2_INFO info{};
  info.KeyId = {static_cast<DWORD>(id.size()), bytesOf(id)};
  out = {szOID_AUTHORITY_KEY_IDENTIFIER2, false, {}};
  return encode(X509_AUTHORITY_KEY_ID2, &info, out.value);
}

// An IPv4 or IPv6 address in text as its 4 or 16 bytes; false when it is neither.
bool parseAddress(const std::string& text, std::string& bytes) {
  IN_ADDR v4;
  IN6_ADDR v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bytes.assign(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    bytes.assign(reinterpret_cast<const char*>(&v6), sizeof v6);
  } else {
    return false;
  }
  return true;
}

// A host name goes into an IA5String as it is: printable ASCII, and no separators.
bool validHostName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c > '~' || c == ',' || c == ':') return false;
  return true;
}

bool alternativeNames(const ServerNames& names, Extension& out, std::string& error) {
  std::vector<std::wstring> dns;
  std::vector<std::string> addresses;
  for (const std::string& name : names.dnsNames) {
    if (!validHostName(name)) {
      error = "not a host name: " + name;
      return false;
    }
    dns.push_back(utf8ToWide(name));
  }
  for (const std::string& text : names.ipAddresses) {
    addresses.emplace_back();
    if (!parseAddress(text, addresses.back())) {
      error = "not an IP address: " + text;
      return false;
    }
  }
  if (dns.empty() && addresses.empty()) {
    error = "a server certificate needs a name";
    return false;
  }
  std::vector<CERT_ALT_NAME_ENTRY> entries;
  for (std::wstring& name : dns) {
    entries.push_back({CERT_ALT_NAME_DNS_NAME, {}});
    entries.back().pwszDNSName = name.data();
  }
  for (std::string& address : addresses) {
    entries.push_back({CERT_ALT_NAME_IP_ADDRESS, {}});
    entries.back().IPAddress = {static_cast<DWORD>(address.size()), bytesOf(address)};
  }
  CERT_ALT_NAME_INFO info{static_cast<DWORD>(entries.size()), entries.data()};
  out = {szOID_SUBJECT_ALT_NAME2, false, {}};
  if (encode(X509_ALTERNATE_NAME, &info, out.value)) return true;
  return fail(error, "cannot encode the certificate's names");
}

FILETIME fileTimeOf(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// What a certificate says besides its extensions; the encoded names are the caller's.
struct Draft {
  std::string subject;
  std::string issuer;
  CERT_PUBLIC_KEY_INFO* publicKey = nullptr;
  int days = 0;
};

// Signs `draft` with the AT_SIGNATURE key of `signer` (SHA-256 with RSA): a v3 certificate with
// a random positive 128-bit serial, valid from an hour ago for `draft.days` days. `der` gets it.
bool sign(HCRYPTPROV signer, Draft& draft, std::vector<Extension>& extensions, std::string& der) {
  BYTE serial[16];
  if (!CryptGenRandom(signer, sizeof serial, serial)) return false;
  serial[15] = static_cast<BYTE>((serial[15] & 0x7f) | 0x40);  // positive, full length

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const ULONGLONG hour = 3600 * kTicksPerSecond;

  std::vector<CERT_EXTENSION> list;
  for (Extension& e : extensions)
    list.push_back({const_cast<char*>(e.oid), e.critical ? TRUE : FALSE,
                    {static_cast<DWORD>(e.value.size()), bytesOf(e.value)}});

  CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char*>(szOID_RSA_SHA256RSA),
                                       {sizeof kNullParameters, kNullParameters}};
  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  info.SerialNumber = {sizeof serial, serial};
  info.SignatureAlgorithm = algorithm;
  info.Issuer = {static_cast<DWORD>(draft.issuer.size()), bytesOf(draft.issuer)};
  info.NotBefore = fileTimeOf(ticks - hour);
  info.NotAfter = fileTimeOf(ticks - hour + static_cast<ULONGLONG>(draft.days) * 24 * hour);
  info.Subject = {static_cast<DWORD>(draft.subject.size()), bytesOf(draft.subject)};
  info.SubjectPublicKeyInfo = *draft.publicKey;
  info.cExtension = static_cast<DWORD>(list.size());
  info.rgExtension = list.data();

  DWORD size = 0;
  if (!CryptSignAndEncodeCertificate(signer, AT_SIGNATURE, X509_ASN_ENCODING,
                                     X509_CERT_TO_BE_SIGNED, &info, &algorithm, nullptr, nullptr,
                                     &size))
    return false;
  der.resize(size);
  if (!CryptSignAndEncodeCertificate(signer, AT_SIGNATURE, X509_ASN_ENCODING,
                                     X509_CERT_TO_BE_SIGNED, &info, &algorithm, nullptr,
                                     bytesOf(der), &size))
    return false;
  der.resize(size);
  return true;
}

// The authority's certificate and its key, imported into a container of their own: a key
// imported into a provider without a container may stay behind in the user's default one.
struct Authority {
  UniqueCertContext certificate;
  win32::TemporaryKeyContainer key;  // the key as AT_SIGNATURE
};

bool loadAuthority(const PemPair& pem, Authority& authority) {
  std::string blob, ignored;
  authority.certificate = win32::firstCertificate(pem.certificate);
  if (!authority.certificate.valid() ||
      !win32::rsaKeyBlobFromPem(pem.key, CALG_RSA_SIGN, blob, ignored))
    return false;
  const bool imported = authority.key.create(blob);
  SecureZeroMemory(blob.data(), blob.size());
  return imported && win32::keyMatchesCertificate(authority.key.provider(), AT_SIGNATURE,
                                                  authority.certificate.get());
}

bool sha256(const std::string& data, std::array<std::uint8_t, 32>& digest) {
  UniqueCryptProv provider = win32::ephemeralProvider();
  HCRYPTHASH hash = 0;
  if (!provider.valid() || !CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, &hash))
    return false;
  DWORD size = static_cast<DWORD>(digest.size());
  const bool done =
      CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                    static_cast<DWORD>(data.size()), 0) &&
      CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &size, 0) && size == digest.size();
  CryptDestroyHash(hash);
  return done;
}

// Signs `draft` with `signer` and hands out the certificate with `pair`'s key.
bool finish(HCRYPTPROV signer, Draft& draft, std::vector<Extension>& extensions,
            const KeyPair& pair, PemPair& out, std::string& error) {
  std::string der;
  PemPair made;
  if (!sign(signer, draft, extensions, der)) return fail(error, "cannot sign the certificate");
  made.certificate = win32::pemBlock(der, "CERTIFICATE");
  if (!exportKey(pair, made.key)) return fail(error, "cannot export the key");
  out = std::move(made);
  return true;
}

}  // namespace

bool makeAuthority(const std::string& commonName, int days, PemPair& out, std::string& error) {
  KeyPair pair;
  if (!newKeyPair(pair)) return fail(error, "cannot make a key");
  std::string publicBuffer;
  Draft draft;
  std::vector<Extension> extensions(3);
  if (!publicKeyOf(pair, publicBuffer, draft.publicKey) ||
      !encodeName(commonName, draft.subject))
    return fail(error, "cannot make the certificate");
  draft.issuer = draft.subject;
  draft.days = days;
  if (!basicConstraints(true, extensions[0]) ||
      !keyUsage(CERT_KEY_CERT_SIGN_KEY_USAGE | CERT_CRL_SIGN_KEY_USAGE, extensions[1]) ||
      !subjectKeyIdentifier(*draft.publicKey, extensions[2]))
    return fail(error, "cannot make the certificate's extensions");
  return finish(pair.provider.get(), draft, extensions, pair, out, error);
}

bool makeServerCertificate(const PemPair& authority, const ServerNames& names, int days,
                           PemPair& out, std::string& error) {
  Authority issuer;
  if (!loadAuthority(authority, issuer)) {
    error = "the authority's certificate and key do not match";
    return false;
  }
  std::vector<Extension> extensions(5);
  if (!alternativeNames(names, extensions[0], error)) return false;
  KeyPair pair;
  if (!newKeyPair(pair)) return fail(error, "cannot make a key");
  std::string publicBuffer;
  Draft draft;
  const CERT_INFO& issuerInfo = *issuer.certificate.get()->pCertInfo;
  if (!publicKeyOf(pair, publicBuffer, draft.publicKey) ||
      !encodeName(!names.dnsNames.empty() ? names.dnsNames.front() : names.ipAddresses.front(),
                  draft.subject))
    return fail(error, "cannot make the certificate");
  draft.issuer.assign(reinterpret_cast<const char*>(issuerInfo.Subject.pbData),
                      issuerInfo.Subject.cbData);
  draft.days = days;
  if (!basicConstraints(false, extensions[1]) ||
      !keyUsage(CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE,
                extensions[2]) ||
      !serverAuthUsage(extensions[3]) ||
      !authorityKeyIdentifier(issuer.certificate.get(), extensions[4]))
    return fail(error, "cannot make the certificate's extensions");
  return finish(issuer.key.provider(), draft, extensions, pair, out, error);
}

bool certificateSha256(const std::string& pem, std::array<std::uint8_t, 32>& digest) {
  const std::vector<std::string> blocks = win32::pemBlocks(pem, "CERTIFICATE");
  return !blocks.empty() && sha256(blocks[0], digest);
}

bool certificateNotAfter(const std::string& pem, std::int64_t& secondsSince1970) {
  const UniqueCertContext certificate = win32::firstCertificate(pem);
  if (!certificate.valid()) return false;
  const FILETIME when = certificate.get()->pCertInfo->NotAfter;
  const ULONGLONG ticks = (static_cast<ULONGLONG>(when.dwHighDateTime) << 32) | when.dwLowDateTime;
  secondsSince1970 = (static_cast<std::int64_t>(ticks) -
                      static_cast<std::int64_t>(kTicksFrom1601To1970)) /
                     static_cast<std::int64_t>(kTicksPerSecond);
  return true;
}

}  // namespace brellow
