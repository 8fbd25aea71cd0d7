#include "bridge/tls_setup.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "bridge/atomic_file.h"
#include "platform/ascii.h"
#include "platform/utf8_path.h"

namespace brellow {

namespace {

using json = nlohmann::json;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The files of the bridge's own secure side, in the data folder's "tls" folder.
struct TlsFiles {
  explicit TlsFiles(const std::string& dataDir)
      : folder((dataDir.empty() ? std::string(".") : dataDir) + "/tls") {}
  std::string path(const char* name) const { return folder + "/" + name; }
  std::string folder;
};

// Reads a file that must be there. False with `error` when missing or unreadable.
bool readRequired(const std::string& path, std::string& text, std::string& error) {
  switch (readWholeFile(path, text, error)) {
    case ReadStatus::ok:
      return true;
    case ReadStatus::missing:
      error = "cannot read " + path + ": no such file";
      return false;
    default:
      return false;
  }
}

// Writes `text` to `path` through a temporary file beside it (owner-only on POSIX).
bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
  return writeFileDurably(path + ".tmp", text, error) && replaceFile(path + ".tmp", path, error);
}

// What the server certificate was made for, kept beside it: the names, and the authority that
// signed it.
json namesRecord(const ServerNames& names, const std::string& authorityFingerprint) {
  std::vector<std::string> dns = names.dnsNames;
  std::vector<std::string> ips = names.ipAddresses;
  std::sort(dns.begin(), dns.end());
  std::sort(ips.begin(), ips.end());
  return {{"dns", dns}, {"ip", ips}, {"authority", authorityFingerprint}};
}

bool useOwnFiles(const TlsOptions& options, TlsSetup& out, std::string& error) {
  std::string certificate, key;
  if (!readRequired(options.certificateFile, certificate, error) ||
      !readRequired(options.keyFile, key, error))
    return false;
  std::string why;
  auto config = TlsServerConfig::fromPem(certificate, key, why);
  std::array<std::uint8_t, 32> digest{};
  if (!config || !certificateSha256(certificate, digest)) {
    error = "cannot use " + options.certificateFile + " with " + options.keyFile + ": " +
            (why.empty() ? "no certificate in the certificate file" : why);
    return false;
  }
  out.config = std::move(config);
  out.fingerprint = colonHex(digest);
  return true;
}

std::string damagedAuthority(const TlsFiles& files) {
  return "the bridge's certificate authority in " + files.folder +
         " is damaged or incomplete; move the folder away to make a new one (devices must then "
         "trust the new one), or start with --no-tls";
}

// Loads the authority, or makes one when there is none. A damaged one is not replaced: devices
// trust it, so the user decides.
bool loadOrMakeAuthority(const TlsFiles& files, PemPair& authority,
                         std::vector<std::string>& made, std::string& error) {
  const std::string certPath = files.path("ca.crt");
  const std::string keyPath = files.path("ca.key");
  std::string ignored;
  const bool haveCert = readWholeFile(certPath, authority.certificate, ignored) == ReadStatus::ok;
  const bool haveKey = readWholeFile(keyPath, authority.key, ignored) == ReadStatus::ok;
  if (haveCert || haveKey) {
    std::array<std::uint8_t, 32> digest{};
    if (haveCert && haveKey && certificateSha256(authority.certificate, digest)) return true;
    error = damagedAuthority(files);
    return false;
  }
  if (!makeAuthority("Brellow VST Bridge local authority", kAuthorityDays, authority, error))
    return false;
  std::error_code ec;
  std::filesystem::create_directories(utf8ToPath(files.folder), ec);
  if (!writeAtomically(keyPath, authority.key, error) ||
      !writeAtomically(certPath, authority.certificate, error))
    return false;
  made.push_back("Made a new certificate authority in " + files.folder);
  return true;
}

// The configuration to serve with: from the server certificate in the folder when it was made
// by `authority` for exactly `names`, is usable and is not near its end; otherwise from a new
// one, made and written.
bool loadOrMakeServer(const TlsFiles& files, const PemPair& authority,
                      const std::string& authorityFingerprint, const ServerNames& names,
                      std::shared_ptr<TlsServerConfig>& config, std::vector<std::string>& made,
                      std::string& error) {
  PemPair server;
  const json wanted = namesRecord(names, authorityFingerprint);
  std::string recordText, ignored;
  std::int64_t notAfter = 0;
  const bool current =
      readWholeFile(files.path("server.crt"), server.certificate, ignored) == ReadStatus::ok &&
      readWholeFile(files.path("server.key"), server.key, ignored) == ReadStatus::ok &&
      readWholeFile(files.path("server.json"), recordText, ignored) == ReadStatus::ok &&
      json::parse(recordText, nullptr, false) == wanted &&
      certificateNotAfter(server.certificate, notAfter) &&
      notAfter - nowSeconds() > std::int64_t{kRenewBeforeDays} * 86400;
  std::string why;
  if (current && (config = TlsServerConfig::fromPem(server.certificate, server.key, why)))
    return true;
  if (!makeServerCertificate(authority, names, kServerCertificateDays, server, error)) {
    error = "cannot make the bridge's server certificate: " + error + " (in " + files.folder + ")";
    return false;
  }
  // The record goes last: until it is written, the next start makes the certificate again.
  if (!writeAtomically(files.path("server.key"), server.key, error) ||
      !writeAtomically(files.path("server.crt"), server.certificate, error) ||
      !writeAtomically(files.path("server.json"), wanted.dump(2) + "\n", error))
    return false;
  made.push_back("Made a new server certificate for this PC's names and addresses");
  config = TlsServerConfig::fromPem(server.certificate, server.key, why);
  if (!config) error = "cannot use the bridge's server certificate: " + why;
  return config != nullptr;
}

}  // namespace

std::string colonHex(const std::array<std::uint8_t, 32>& digest) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : digest) {
    if (!text.empty()) text += ':';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

ServerNames pcNames(const std::string& hostName, const std::vector<std::string>& lanAddresses) {
  ServerNames names{{"localhost"}, {"127.0.0.1", "::1"}};
  const std::string host = asciiLower(hostName);
  // A host name that is not a DNS label (spaces, ...) is left out rather than refused.
  const bool usable = !host.empty() && host != "localhost" &&
                      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") ==
                          std::string::npos;
  if (usable) {
    names.dnsNames.push_back(host);
    names.dnsNames.push_back(host + ".local");
  }
  for (const std::string& address : lanAddresses)
    if (std::find(names.ipAddresses.begin(), names.ipAddresses.end(), address) ==
        names.ipAddresses.end())
      names.ipAddresses.push_back(address);
  return names;
}

bool setUpTls(const TlsOptions& options, const std::string& dataDir, const ServerNames& names,
              TlsSetup& out, std::vector<std::string>& made, std::string& error) {
  out = {};
  if (!options.enabled) return true;
  if (!options.certificateFile.empty() || !options.keyFile.empty())
    return useOwnFiles(options, out, error);

  const TlsFiles files(dataDir);
  PemPair authority;
  if (!loadOrMakeAuthority(files, authority, made, error)) return false;
  std::array<std::uint8_t, 32> digest{};
  certificateSha256(authority.certificate, digest);
  const std::string fingerprint = colonHex(digest);
  if (!loadOrMakeServer(files, authority, fingerprint, names, out.config, made, error))
    return false;
  out.authorityPem = std::move(authority.certificate);
  out.fingerprint = fingerprint;
  return true;
}

}  // namespace brellow
