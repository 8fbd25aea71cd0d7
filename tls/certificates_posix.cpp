// OpenSSL side: authorities and server certificates with ECDSA P-256 keys.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "tls/certificates.h"

namespace brellow {

namespace {

// Turns an OpenSSL free function into a deleter type, so the function is fixed at compile time and
// each smart pointer stays the size of a plain one.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Lets a new certificate pass at once on a machine whose clock runs up to an hour behind.
constexpr long kHourBack = -60 * 60;

Key newKey() {
  return Key(EVP_EC_gen("P-256"));
}

// Runs `write` into a memory BIO and copies the result out before the BIO is freed. The void
// pointer lets certificates and keys share it; an empty string means failure.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string{};
}

int writeCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }
// The null cipher is what leaves the key unencrypted.
int writeKey(BIO* bio, void* key) {
  return PEM_write_bio_PKCS8PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0,
                                       nullptr, nullptr);
}

Cert readCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves its error in the thread's queue, where a later fail would report it as
  // its own cause.
  ERR_clear_error();
  return cert;
}

Key readKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // The last argument, when not null, serves as the passphrase, so an encrypted key fails to load
  // instead of making OpenSSL prompt on the terminal.
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""))
              : nullptr);
  ERR_clear_error();
  return key;
}

// Adds the extension `nid` with OpenSSL's text form `value`, in the context of `issuer`.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context gives the text forms access to both certificates: "hash" needs the subject's key
  // and "keyid" the issuer's identifier.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  // X509_add_ext stores a copy, so `extension` may free its own; -1 appends at the end.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A certificate with a random 127-bit serial, `subjectName` as subject, `key`'s public key and
// validity from an hour ago for `days` days; the issuer and the signature are the caller's.
Cert startCertificate(const std::string& commonName, EVP_PKEY* key, int days) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // The first byte ends up between 0x40 and 0x7f: 0xff becomes 0x7f, and 0x05 becomes 0x45. With
  // the top bit clear, DER needs no extra zero byte, and the serial takes exactly 16 bytes.
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x40;  // and of full length
  std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())))
    return nullptr;
  // Both ends count from the present, so the whole span is `days` days and an hour: 25 hours for
  // one day.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), kHourBack) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr))
    return nullptr;
  // This pointer is to the certificate's own name, so the entry is added in place and nothing has
  // to be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  return cert;
}

// Always returns false, so callers can return its result. It appends the oldest queued OpenSSL
// error, which is why the two makers empty the queue before they start.
bool fail(std::string& error, const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  error = what;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    error += std::string(": ") + text;
  }
  return false;
}

bool finish(X509* cert, EVP_PKEY* key, EVP_PKEY* signer, PemPair& out, std::string& error) {
  // Signing comes last because the signature covers the names, key, dates and extensions; a later
  // change would make it invalid.
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) return fail(error, "cannot sign the certificate");
  PemPair made{pemOf(writeCert, cert), pemOf(writeKey, key)};
  if (made.certificate.empty() || made.key.empty()) return fail(error, "cannot encode the certificate");
  // `out` is written only once both parts are encoded, so a failure leaves it as it was.
  out = std::move(made);
  return true;
}

}  // namespace

bool makeAuthority(const std::string& commonName, int days, PemPair& out, std::string& error) {
  ERR_clear_error();
  Key key = newKey();
  if (!key) return fail(error, "cannot make a key");
  Cert cert = startCertificate(commonName, key.get(), days);
  // Self-signed means that issuer and subject are the same, so the subject must already be set.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
    return fail(error, "cannot make the certificate");
  // The subject key identifier is what makeServerCertificate later refers to through the authority
  // key identifier.
  if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
    return fail(error, "cannot make the certificate's extensions");
  return finish(cert.get(), key.get(), key.get(), out, error);
}

bool makeServerCertificate(const PemPair& authority, const ServerNames& names, int days,
                           PemPair& out, std::string& error) {
  ERR_clear_error();
  Cert issuer = readCert(authority.certificate);
  Key issuerKey = readKey(authority.key);
  // An unreadable certificate, an unreadable key and a pair that does not belong together all end
  // in the same message.
  if (!issuer || !issuerKey || X509_check_private_key(issuer.get(), issuerKey.get()) != 1) {
    ERR_clear_error();
    error = "the authority's certificate and key do not match";
    return false;
  }
  std::string alternatives;
  for (const std::string& name : names.dnsNames)
    alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& address : names.ipAddresses) {
    // OpenSSL's text form would take anything: each address must parse on its own.
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>> parsed(
        a2i_IPADDRESS(address.c_str()));
    if (!parsed) {
      ERR_clear_error();
      error = "not an IP address: " + address;
      return false;
    }
    alternatives += (alternatives.empty() ? "IP:" : ",IP:") + address;
  }
  for (const std::string& name : names.dnsNames) {
    if (name.find_first_of(",:\r\n") != std::string::npos || name.empty()) {
      error = "not a host name: " + name;
      return false;
    }
  }
  if (alternatives.empty()) {
    error = "a server certificate needs a name";
    return false;
  }
  // At least one list has an entry here, since `alternatives` is not empty, so front is valid.
  const std::string commonName =
      !names.dnsNames.empty() ? names.dnsNames.front() : names.ipAddresses.front();
  Key key = newKey();
  if (!key) return fail(error, "cannot make a key");
  Cert cert = startCertificate(commonName, key.get(), days);
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) != 1)
    return fail(error, "cannot make the certificate");
  // The authority is passed as issuer for the key identifier's sake: "keyid:always" fails if the
  // authority's certificate has no subject key identifier.
  if (!addExtension(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), issuer.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), issuer.get(), NID_subject_alt_name, alternatives) ||
      !addExtension(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid:always"))
    return fail(error, "cannot make the certificate's extensions");
  // The new key goes into `out`, while the authority's key signs.
  return finish(cert.get(), key.get(), issuerKey.get(), out, error);
}

bool certificateSha256(const std::string& pem, std::array<std::uint8_t, 32>& digest) {
  Cert cert = readCert(pem);
  unsigned int size = 0;
  // X509_digest hashes the whole encoded certificate, signature included, and writes 32 bytes for
  // SHA-256, just what `digest` holds.
  return cert && X509_digest(cert.get(), EVP_sha256(), digest.data(), &size) == 1 && size == 32;
}

bool certificateNotAfter(const std::string& pem, std::int64_t& secondsSince1970) {
  Cert cert = readCert(pem);
  if (!cert) return false;
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &when) != 1) return false;
  // ASN1_TIME_to_tm gives UTC fields, so timegm is needed; mktime would shift them by the local
  // time zone.
  secondsSince1970 = static_cast<std::int64_t>(timegm(&when));
  return true;
}

}  // namespace brellow
