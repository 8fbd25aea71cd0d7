#pragma once
// The bridge's secure side: its own certificate authority and server certificate in the data
// folder (made at the first start, the server certificate made again when the PC's names or
// addresses change or it nears its end), or a certificate of the user's own.

#include <memory>
#include <string>
#include <vector>

#include "tls/certificates.h"
#include "tls/tls_session.h"

namespace brellow {

struct TlsOptions {
  bool enabled = true;          // false: --no-tls
  std::string certificateFile;  // --tls-cert: the user's own certificate (PEM, chain after it)
  std::string keyFile;          // --tls-key: its key (PEM)
  // Addresses the bridge's server certificate names besides the PC's own.
  std::vector<std::string> extraAddresses;
};

// What the secure side serves with, and what the console and the page show of it.
struct TlsSetup {
  std::shared_ptr<TlsServerConfig> config;  // null: the secure side is off
  // The bridge's authority certificate (PEM), which devices install to trust the bridge;
  // empty with a certificate of the user's own.
  std::string authorityPem;
  // SHA-256 of the authority's certificate (or of the user's certificate), as "AB:CD:...".
  std::string fingerprint;
};

// Days a server certificate of the bridge is valid (devices refuse longer ones), and the days
// before its end at which the bridge makes a new one.
constexpr int kServerCertificateDays = 397;
constexpr int kRenewBeforeDays = 30;
// Days the bridge's authority is valid.
constexpr int kAuthorityDays = 3650;

// Sets up the secure side for `names`, keeping its files in `dataDir` + "/tls". Lines for the
// console about what was made go to `made`. False with `error` (one line) when the user's
// files are unusable or the bridge's own cannot be read, made or written; no file is then
// changed. With TLS turned off, true with an empty setup.
bool setUpTls(const TlsOptions& options, const std::string& dataDir, const ServerNames& names,
              TlsSetup& out, std::vector<std::string>& made, std::string& error);

// "AB:CD:..." for a digest.
std::string colonHex(const std::array<std::uint8_t, 32>& digest);

// The names a server certificate of this PC carries: localhost, the host name (also with
// ".local"), 127.0.0.1, ::1 and the LAN addresses.
ServerNames pcNames(const std::string& hostName, const std::vector<std::string>& lanAddresses);

}  // namespace brellow
