#pragma once
// Making the bridge's own certificates: a local certificate authority, and server certificates
// it signs for the PC's names and addresses. PEM in and out. OpenSSL on POSIX, CryptoAPI on
// Windows. Threads: any; nothing is shared between calls.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brellow {

// A certificate with its private key, both PEM (the key unencrypted, PKCS#8).
struct PemPair {
  std::string certificate;
  std::string key;
};

// A new self-signed authority named `commonName`: basicConstraints CA:true (critical), key
// usage keyCertSign and cRLSign, a fresh key, valid from an hour ago for `days` days. False with
// `error` on failure.
bool makeAuthority(const std::string& commonName, int days, PemPair& out, std::string& error);

// What a server certificate names: host names (dNSName) and IPv4/IPv6 addresses in text
// (iPAddress). The first DNS name, else the first address, is also its common name.
struct ServerNames {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
};

// A new server certificate for `names`, signed by `authority`: a fresh key, CA:false, key usage
// digitalSignature (and keyEncipherment for RSA), extended key usage serverAuth, valid from an
// hour ago for `days` days. False with `error` on failure (also when `authority` is not a
// certificate with its key, or an address does not parse).
bool makeServerCertificate(const PemPair& authority, const ServerNames& names, int days,
                           PemPair& out, std::string& error);

// The SHA-256 of the DER of the first certificate in `pem`. False when `pem` holds none.
bool certificateSha256(const std::string& pem, std::array<std::uint8_t, 32>& digest);

// When the first certificate in `pem` stops being valid, in seconds since 1970 (UTC). False
// when `pem` holds none.
bool certificateNotAfter(const std::string& pem, std::int64_t& secondsSince1970);

}  // namespace brellow
