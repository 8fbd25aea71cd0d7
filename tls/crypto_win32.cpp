// RSA keys are converted here by hand, in DER: CryptoAPI's encoders for PKCS#1 and PKCS#8 are
// missing from some systems that otherwise run the program (Wine among them).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <utility>

#include "platform/base64.h"
#include "platform/win32_text.h"
#include "tls/crypto_win32.h"

namespace brellow::win32 {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kNull = 0x05;

// Contents only, without tag and length, so the same bytes serve for comparing with what
// DerReader::read yields and as input to derElement.
constexpr std::string_view kRsaEncryption("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
constexpr DWORD kRsa2Magic = 0x32415352;  // "RSA2": a PRIVATEKEYBLOB's RSA key pair

// Reads DER elements one after the other from a byte range it does not own.
class DerReader {
 public:
  // Everything read out is a view into `bytes`, so that buffer must outlive the reader and each
  // content it returned.
  explicit DerReader(std::string_view bytes) : rest_(bytes) {}

  // The contents of the next element, when it is tagged `tag`; false (nothing consumed) when it
  // is not, or when its length runs past the end.
  bool read(unsigned char tag, std::string_view& content) {
    if (rest_.size() < 2 || static_cast<unsigned char>(rest_[0]) != tag) return false;
    std::size_t length = static_cast<unsigned char>(rest_[1]);
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow, most significant first. 82
    // 01 2c gives count 2, length 0x012c = 300 and header 4. A count of zero is BER's indefinite
    // length, which DER forbids, and more than four bytes could overflow a 32-bit size_t.
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      if (count == 0 || count > 4 || rest_.size() < header + count) return false;
      length = 0;
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | static_cast<unsigned char>(rest_[header + i]);
      header += count;
    }
    // Compared by subtraction because header + length could wrap around; the checks above already
    // ensure that header is no larger than what is left.
    if (rest_.size() - header < length) return false;
    content = rest_.substr(header, length);
    // The only place that moves the reader on, so a failed read leaves it where it was.
    rest_.remove_prefix(header + length);
    return true;
  }

 private:
  std::string_view rest_;
};

// Writes the shortest length form, as DER demands: one byte below 128, else a count byte and the
// big-endian length. For 300 bytes of content the header is the tag, then 82 01 2c.
std::string derElement(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    std::string length;
    for (std::size_t left = content.size(); left > 0; left >>= 8)
      length.insert(length.begin(), static_cast<char>(left & 0xff));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  out.append(content);
  return out;
}

// The DER INTEGER of the unsigned number whose little-endian bytes are `littleEndian`.
std::string derUnsigned(std::string_view littleEndian) {
  std::string big(littleEndian.rbegin(), littleEndian.rend());
  const std::size_t first = big.find_first_not_of('\0');
  // DER wants the shortest form, so leading zeros go, but the number zero keeps one byte. The
  // exponent 65537 arrives as 01 00 01 00, is reversed to 00 01 00 01 and leaves as 01 00 01.
  big.erase(0, first == std::string::npos ? big.size() - 1 : first);
  // A set top bit would make the INTEGER negative, so a zero byte goes in front: 80 00 becomes 00
  // 80 00.
  if (static_cast<unsigned char>(big[0]) & 0x80) big.insert(big.begin(), '\0');
  return derElement(kInteger, big);
}

// A non-negative INTEGER's contents without the leading zero bytes; false when negative.
bool magnitude(std::string_view content, std::string_view& out) {
  // The sign is tested before zeros are stripped: 00 c1 is positive and yields c1, while a bare c1
  // is negative and refused.
  if (content.empty() || (static_cast<unsigned char>(content[0]) & 0x80)) return false;
  while (content.size() > 1 && content[0] == '\0') content.remove_prefix(1);
  out = content;
  return true;
}

// Appends the INTEGER contents `content` as `size` little-endian bytes; false when it does not
// fit or is negative.
bool appendLittleEndian(std::string_view content, std::size_t size, std::string& out) {
  std::string_view number;
  if (!magnitude(content, number) || number.size() > size) return false;
  std::string bytes(number.rbegin(), number.rend());
  // Zeros at the end are the high bytes in little-endian order, so padding keeps the value: 00 c1
  // 02 with size 4 becomes 02 c1 00 00.
  bytes.resize(size, '\0');
  out += bytes;
  return true;
}

// PKCS#1 RSAPrivateKey (two primes) to a PRIVATEKEYBLOB for `algorithm`.
bool blobFromPkcs1(std::string_view der, ALG_ID algorithm, std::string& blob) {
  std::string_view body;
  // Bytes after the SEQUENCE, or after the nine integers within it, are ignored.
  if (!DerReader(der).read(kSequence, body)) return false;
  DerReader fields(body);
  // version, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p
  std::string_view v[9];
  for (std::string_view& field : v)
    if (!fields.read(kInteger, field)) return false;
  std::string_view modulus, exponent;
  // Version 0 means exactly two primes. The exponent must fit the four-byte pubexp, and the
  // modulus needs an even byte count because the five prime-related fields each take half of it.
  if (v[0] != std::string_view("\0", 1) || !magnitude(v[1], modulus) ||
      !magnitude(v[2], exponent) || exponent.size() > 4 || modulus.size() < 64 ||
      modulus.size() % 2 != 0)
    return false;
  const std::size_t size = modulus.size(), half = size / 2;
  BLOBHEADER header{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, algorithm};
  RSAPUBKEY rsa{kRsa2Magic, static_cast<DWORD>(size * 8), 0};
  // The exponent's bytes are big-endian here: 01 00 01 builds up 1, 256, 65537.
  for (char byte : exponent) rsa.pubexp = (rsa.pubexp << 8) | static_cast<unsigned char>(byte);
  std::string made(reinterpret_cast<const char*>(&header), sizeof header);
  made.append(reinterpret_cast<const char*>(&rsa), sizeof rsa);
  // The blob's order differs from PKCS#1: the private exponent v[3] moves to the end. Fields have
  // fixed widths, so a prime longer than half the modulus fails. For 2048 bits: 8 + 12 bytes of
  // headers, 256 for n, five times 128, and 256 for d, 1172 in all.
  if (!appendLittleEndian(v[1], size, made) || !appendLittleEndian(v[4], half, made) ||
      !appendLittleEndian(v[5], half, made) || !appendLittleEndian(v[6], half, made) ||
      !appendLittleEndian(v[7], half, made) || !appendLittleEndian(v[8], half, made) ||
      !appendLittleEndian(v[3], size, made))
    return false;
  // Assigned only once every field has fitted, so a failure leaves the caller's blob as it was.
  blob = std::move(made);
  return true;
}

// The key type that a PKCS#8 algorithm OID names, for an error message.
std::string keyTypeName(std::string_view oid) {
  // Each result carries its article because unsupportedKey puts it straight before the word "key";
  // the fallback reads "an unknown type of key".
  if (oid == std::string_view("\x2a\x86\x48\xce\x3d\x02\x01", 7)) return "an EC";
  if (oid == std::string_view("\x2b\x65\x70", 3)) return "an Ed25519";
  if (oid == std::string_view("\x2b\x65\x71", 3)) return "an Ed448";
  if (oid == std::string_view("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a", 9)) return "an RSA-PSS";
  if (oid == std::string_view("\x2a\x86\x48\xce\x38\x04\x01", 7)) return "a DSA";
  return "an unknown type of";
}

std::string unsupportedKey(const std::string& type) {
  return "the key file holds " + type + " key; only RSA keys can be used on Windows";
}

// PKCS#8 PrivateKeyInfo to a PRIVATEKEYBLOB; `error` names a key type other than RSA.
bool blobFromPkcs8(std::string_view der, ALG_ID algorithm, std::string& blob, std::string& error) {
  std::string_view body, version, algorithmId, oid, key;
  // Malformed input returns false without touching `error`. rsaKeyBlobFromPem relies on this to
  // tell a broken block from a well-formed key of another type.
  if (!DerReader(der).read(kSequence, body)) return false;
  DerReader fields(body);
  if (!fields.read(kInteger, version) || !fields.read(kSequence, algorithmId) ||
      !DerReader(algorithmId).read(kObjectId, oid) || !fields.read(kOctetString, key))
    return false;
  if (oid != kRsaEncryption) {
    error = unsupportedKey(keyTypeName(oid));
    return false;
  }
  // The OCTET STRING wraps a complete PKCS#1 RSAPrivateKey, so the rest is the same as for an "RSA
  // PRIVATE KEY" block.
  return blobFromPkcs1(key, algorithm, blob);
}

}  // namespace

TemporaryKeyContainer::~TemporaryKeyContainer() {
  // An empty name means create() never acquired a container, so there is nothing to delete.
  if (name_.empty()) return;
  // Both handles are closed before the container is deleted, the key first because it belongs to
  // the provider.
  key_.close();
  provider_.close();
  HCRYPTPROV gone = 0;
  // With CRYPT_DELETEKEYSET the call yields no usable handle, so `gone` needs no release.
  CryptAcquireContextW(&gone, name_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                       CRYPT_DELETEKEYSET | CRYPT_SILENT);
}

bool TemporaryKeyContainer::create(const std::string& blob) {
  // Process id, counter and time together keep names apart between processes, between calls in one
  // process, and from containers left by an earlier process with the same id.
  static std::atomic<unsigned> made{0};
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  wchar_t name[96];
  std::swprintf(name, 96, L"brellow-tls-%lu-%u-%08lx%08lx",
                static_cast<unsigned long>(GetCurrentProcessId()), made.fetch_add(1),
                static_cast<unsigned long>(now.dwHighDateTime),
                static_cast<unsigned long>(now.dwLowDateTime));
  HCRYPTPROV provider = 0;
  // CRYPT_NEWKEYSET fails when the container already exists, so an existing one is never taken
  // over and later deleted.
  if (!CryptAcquireContextW(&provider, name, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                            CRYPT_NEWKEYSET | CRYPT_SILENT))
    return false;
  // Stored before the import, so that the destructor deletes the container even when the import
  // fails, but not before the container exists.
  name_ = name;
  provider_ = UniqueCryptProv(provider);
  HCRYPTKEY key = 0;
  // Flags of 0 leave the imported key non-exportable. Whether it becomes the AT_SIGNATURE or the
  // AT_KEYEXCHANGE key follows from the algorithm in the blob's header.
  if (!CryptImportKey(provider, reinterpret_cast<const BYTE*>(blob.data()),
                      static_cast<DWORD>(blob.size()), 0, 0, &key))
    return false;
  key_ = UniqueCryptKey(key);
  return true;
}

// Links the certificate to the key by container name, not by handle, so this object must live as
// long as the certificate's key is in use. `keySpec` must match the slot the key was imported
// into.
bool TemporaryKeyContainer::attachTo(PCCERT_CONTEXT certificate, DWORD keySpec) {
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = name_.data();
  info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  info.dwProvType = PROV_RSA_AES;
  info.dwKeySpec = keySpec;
  return CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
}

std::vector<std::string> pemBlocks(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  std::vector<std::string> blocks;
  // The label must match in full: "PRIVATE KEY" does not find "BEGIN RSA PRIVATE KEY". A block
  // without its end line stops the search, and blocks found before it are still returned.
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    const std::size_t from = at + begin.size();
    const std::size_t to = pem.find(end, from);
    if (to == std::string::npos) break;
    const std::string body = pem.substr(from, to - from);
    // Header lines ("Proc-Type: 4,ENCRYPTED") mark a block that is not plain DER.
    if (body.find(':') == std::string::npos) {
      std::string der = base64Decode(body);
      // Blocks that decode to nothing are dropped, so callers may take blocks[0] as non-empty.
      if (!der.empty()) blocks.push_back(std::move(der));
    }
    at = to + end.size();
  }
  return blocks;
}

std::string pemBlock(const std::string& der, const std::string& label) {
  const std::string text = base64Encode(der);
  std::string pem = "-----BEGIN " + label + "-----\n";
  for (std::size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + "\n";
  return pem + "-----END " + label + "-----\n";
}

UniqueCertContext firstCertificate(const std::string& pem) {
  const std::vector<std::string> blocks = pemBlocks(pem, "CERTIFICATE");
  // Both no block and undecodable DER end in an invalid context, which callers test with valid().
  // Further certificates in the text are ignored.
  if (blocks.empty()) return UniqueCertContext{};
  return UniqueCertContext(CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(blocks[0].data()),
      static_cast<DWORD>(blocks[0].size())));
}

bool rsaKeyBlobFromPem(const std::string& keyPem, ALG_ID algorithm, std::string& blob,
                       std::string& error) {
  // Cleared because the loop below reads a non-empty `error` as "well-formed, but not RSA" and
  // stops there; a malformed block leaves it empty and the search goes on.
  error.clear();
  for (const std::string& der : pemBlocks(keyPem, "PRIVATE KEY")) {
    if (blobFromPkcs8(der, algorithm, blob, error)) return true;
    if (!error.empty()) return false;
  }
  for (const std::string& der : pemBlocks(keyPem, "RSA PRIVATE KEY"))
    if (blobFromPkcs1(der, algorithm, blob)) return true;
  const std::pair<const char*, const char*> otherTypes[] = {{"EC PRIVATE KEY", "an EC"},
                                                             {"DSA PRIVATE KEY", "a DSA"}};
  for (const auto& [label, type] : otherTypes) {
    if (!pemBlocks(keyPem, label).empty()) {
      error = unsupportedKey(type);
      return false;
    }
  }
  // Also reached for encrypted keys, since pemBlocks skips blocks with header lines and "ENCRYPTED
  // PRIVATE KEY" is not among the labels tried.
  error = "no unencrypted private key in the key file";
  return false;
}

// The reverse of blobFromPkcs1, plus the PKCS#8 wrapping. An empty result means the blob was
// refused; exportKey tests for that.
std::string pkcs8PemFromKeyBlob(const std::string& blob) {
  BLOBHEADER header;
  RSAPUBKEY rsa;
  if (blob.size() < sizeof header + sizeof rsa) return {};
  // Copied out because the string's bytes need not be aligned for these structs.
  std::memcpy(&header, blob.data(), sizeof header);
  std::memcpy(&rsa, blob.data() + sizeof header, sizeof rsa);
  const std::size_t size = rsa.bitlen / 8, half = size / 2;
  // The exact size check lets the take() calls below run without bounds checks: n and d take
  // `size` bytes each, the five others `half`.
  if (header.bType != PRIVATEKEYBLOB || rsa.magic != kRsa2Magic || rsa.bitlen % 16 != 0 ||
      blob.size() != sizeof header + sizeof rsa + size * 2 + half * 5)
    return {};
  std::string_view rest(blob);
  rest.remove_prefix(sizeof header + sizeof rsa);
  auto take = [&rest](std::size_t n) {
    const std::string_view part = rest.substr(0, n);
    rest.remove_prefix(n);
    return part;
  };
  // Declarators are initialized from left to right, so this order must stay the blob's order.
  const std::string_view n = take(size), p = take(half), q = take(half), dp = take(half),
                         dq = take(half), qinv = take(half), d = take(size);
  const DWORD e = rsa.pubexp;
  // Windows stores the DWORD little-endian, which is the byte order derUnsigned expects.
  const std::string_view exponent(reinterpret_cast<const char*>(&e), sizeof e);
  const std::string pkcs1 =
      derElement(kSequence, derUnsigned(std::string_view("\0", 1)) + derUnsigned(n) +
                                derUnsigned(exponent) + derUnsigned(d) + derUnsigned(p) +
                                derUnsigned(q) + derUnsigned(dp) + derUnsigned(dq) +
                                derUnsigned(qinv));
  const std::string algorithm =
      derElement(kSequence, derElement(kObjectId, kRsaEncryption) + derElement(kNull, {}));
  const std::string pkcs8 = derElement(
      kSequence, derUnsigned(std::string_view("\0", 1)) + algorithm +
                     derElement(kOctetString, pkcs1));
  return pemBlock(pkcs8, "PRIVATE KEY");
}

UniqueCryptProv ephemeralProvider() {
  HCRYPTPROV provider = 0;
  // CRYPT_VERIFYCONTEXT with no name gives keys that vanish with the provider handle; CRYPT_SILENT
  // rules out any dialog.
  if (!CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return UniqueCryptProv{};
  return UniqueCryptProv(provider);
}

bool keyMatchesCertificate(HCRYPTPROV provider, DWORD keySpec, PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!CryptExportPublicKeyInfo(provider, keySpec, X509_ASN_ENCODING, nullptr, &size))
    return false;
  std::string buffer(size, '\0');
  // `info` and the pointers inside it refer to `buffer`, which must stay alive and unresized until
  // the comparison is done.
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
  return CryptExportPublicKeyInfo(provider, keySpec, X509_ASN_ENCODING, info, &size) &&
         CertComparePublicKeyInfo(X509_ASN_ENCODING, info,
                                  &certificate->pCertInfo->SubjectPublicKeyInfo);
}

// Takes the code as an argument so that it is read before any call here can change it. Code 5 ends
// the text with "(0x00000005)".
std::string errorText(const std::string& what, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return what + ": " + lastErrorText(code) + " (" + hex + ")";
}

}  // namespace brellow::win32
