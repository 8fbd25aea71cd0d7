// Schannel side: not built yet.
#include "tls/tls_session.h"

namespace brellow {

std::unique_ptr<TlsServerConfig> TlsServerConfig::fromPem(const std::string&, const std::string&,
                                                          std::string& error) {
  error = "TLS is not available in this build";
  return nullptr;
}

}  // namespace brellow
