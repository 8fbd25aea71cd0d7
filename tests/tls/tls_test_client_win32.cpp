// Schannel's client: not built yet.
#include "tests/tls/tls_test_client.h"

namespace brellow::test {

std::unique_ptr<TlsTestClient> TlsTestClient::create(const std::string&, const std::string&,
                                                     Versions) {
  return nullptr;
}

}  // namespace brellow::test
