// CryptoAPI side: not built yet.
#include "tls/certificates.h"

namespace brellow {

bool makeAuthority(const std::string&, int, PemPair&, std::string& error) {
  error = "certificates cannot be made in this build";
  return false;
}

bool makeServerCertificate(const PemPair&, const ServerNames&, int, PemPair&, std::string& error) {
  error = "certificates cannot be made in this build";
  return false;
}

bool certificateSha256(const std::string&, std::array<std::uint8_t, 32>&) { return false; }

bool certificateNotAfter(const std::string&, std::int64_t&) { return false; }

}  // namespace brellow
