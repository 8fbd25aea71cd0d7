/*
 * Answers plain HTTP requests from memory: it decides whether the Host header names this PC, then
 * serves a page file, the state of the secure side or the authority's certificate. answerHttp
 * drives it, passing through isOwnHost, the method check, findWebFile and answerTrust in that
 * order, and the first that settles the request ends the chain. ownWebHosts makes a host list in
 * the form isOwnHost compares against. No state is kept between requests, so an answer follows
 * from the arguments and the page's files.
 */
#include "bridge/web_answers.h"

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "web/web_page.h"

namespace brellow {

// frame-ancestors and X-Frame-Options both forbid framing, the second for browsers that don't know
// the first. In connect-src, "ws:" and "wss:" are bare schemes, so they admit WebSockets to any
// host and port, while other connections stay with the page's own origin.
ws::HttpHeaders webSecurityHeaders() {
  return {
      {"Cache-Control", "no-cache"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'self'; connect-src 'self' ws: wss:; media-src 'self' blob:; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
  };
}

std::vector<std::string> ownWebHosts(const std::vector<std::string>& lanAddresses,
                                     const std::string& hostName) {
  // The IPv6 loopback is in brackets because isOwnHost keeps them when it cuts off the port.
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  hosts.insert(hosts.end(), lanAddresses.begin(), lanAddresses.end());
  // An empty name would add "" and ".local", and "" would match a Host header such as ":80", whose
  // name part is empty.
  if (!hostName.empty()) {
    hosts.push_back(asciiLower(hostName));
    hosts.push_back(asciiLower(hostName) + ".local");
  }
  return hosts;
}

namespace {

// True for a dotted IPv4 address in 127.0.0.0/8: every one of them is this PC.
bool loopbackIPv4(std::string_view name) {
  // The prefix alone is not enough: a DNS name such as "127.example.com" starts the same way and
  // must fail, which the first letter in the loop sees to.
  if (!name.starts_with("127.")) return false;
  int parts = 0;
  int digits = 0;
  for (const char c : name) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0 && digits <= 3;
}

}  // namespace

bool isOwnHost(std::string_view host, const std::vector<std::string>& ownHosts) {
  // The name without its port: "[::1]:80" -> "[::1]", "pc:80" -> "pc".
  std::string_view name = host;
  if (name.starts_with('[')) {
    // Without a closing bracket, find gives npos, and npos + 1 wraps to 0, so the name becomes
    // empty instead of keeping a malformed rest.
    name = name.substr(0, std::min(name.size(), name.find(']') + 1));
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (loopbackIPv4(name)) return true;
  for (const std::string& own : ownHosts)
    if (equalsIgnoringAsciiCase(name, own)) return true;
  return false;
}

std::string authorityProfile(const std::string& authorityPem, const std::string& fingerprint) {
  // The PEM's body is the certificate's DER in base64, as the profile's data wants it.
  std::string der64;
  // The body starts after the first line break, which ends the BEGIN line, and stops at the END
  // marker. Line breaks of either style are dropped.
  const std::size_t begin = authorityPem.find('\n');
  const std::size_t end = authorityPem.find("-----END");
  for (std::size_t i = begin + 1; begin != std::string::npos && i < end; ++i)
    if (authorityPem[i] != '\n' && authorityPem[i] != '\r') der64 += authorityPem[i];
  // Stable UUIDs from the fingerprint's hex digits ("AB:CD:..." without colons).
  std::string hex;
  for (char c : fingerprint)
    if (c != ':') hex += c;
  // A SHA-256 fingerprint gives exactly 64 digits. Padding a shorter one keeps every substr below
  // in range, as uuid(32) reads digits 32 to 63.
  hex.resize(64, '0');
  const auto uuid = [&](std::size_t at) {
    return hex.substr(at, 8) + "-" + hex.substr(at + 8, 4) + "-" + hex.substr(at + 12, 4) + "-" +
           hex.substr(at + 16, 4) + "-" + hex.substr(at + 20, 12);
  };
  // The inner payload takes its UUID from the first half of the digits and the outer profile from
  // the second, so the two differ yet stay the same for one authority.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
         "      <key>PayloadCertificateFileName</key>\n      <string>brellow-ca.crt</string>\n"
         "      <key>PayloadContent</key>\n      <data>" + der64 + "</data>\n"
         "      <key>PayloadDescription</key>\n"
         "      <string>Lets this device trust the Brellow VST Bridge on your PC</string>\n"
         "      <key>PayloadDisplayName</key>\n      <string>Brellow VST Bridge authority</string>\n"
         "      <key>PayloadIdentifier</key>\n      <string>brellow.bridge.authority." + hex.substr(0, 16) + "</string>\n"
         "      <key>PayloadType</key>\n      <string>com.apple.security.root</string>\n"
         "      <key>PayloadUUID</key>\n      <string>" + uuid(0) + "</string>\n"
         "      <key>PayloadVersion</key>\n      <integer>1</integer>\n"
         "    </dict>\n  </array>\n"
         "  <key>PayloadDisplayName</key>\n  <string>Brellow VST Bridge</string>\n"
         "  <key>PayloadIdentifier</key>\n  <string>brellow.bridge." + hex.substr(0, 16) + "</string>\n"
         "  <key>PayloadRemovalDisallowed</key>\n  <false/>\n"
         "  <key>PayloadType</key>\n  <string>Configuration</string>\n"
         "  <key>PayloadUUID</key>\n  <string>" + uuid(32) + "</string>\n"
         "  <key>PayloadVersion</key>\n  <integer>1</integer>\n"
         "</dict>\n</plist>\n";
}

namespace {

// The answers about the secure side; false for any other target.
bool answerTrust(const std::string& target, const WebTrust& trust, ws::HttpResponse& response) {
  // The query is cut off first, so "/tls.json?x=1" still matches; without a "?", find gives npos
  // and the whole target is kept.
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/tls.json") {
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = nlohmann::json{{"secure", trust.secure},
                                   {"fingerprint", trust.fingerprint},
                                   {"authority", !trust.authorityPem.empty()}}
                        .dump();
    return true;
  }
  if (path != "/ca.crt" && path != "/ca.mobileconfig") return false;
  // Still a handled target: returning true keeps answerHttp from adding its own "Not found"
  // headers and body to this response.
  if (trust.authorityPem.empty()) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "This bridge has no certificate authority of its own\n";
  } else if (path == "/ca.crt") {
    response.headers.emplace_back("Content-Type", "application/x-x509-ca-cert");
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"brellow-ca.crt\"");
    response.body = trust.authorityPem;
  } else {
    response.headers.emplace_back("Content-Type", "application/x-apple-aspen-config");
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"brellow-bridge.mobileconfig\"");
    response.body = authorityProfile(trust.authorityPem, trust.fingerprint);
  }
  return true;
}

}  // namespace

ws::HttpResponse answerHttp(const ws::HttpRequest& request,
                            const std::vector<std::string>& ownHosts, const WebTrust& trust) {
  ws::HttpResponse response;
  const std::string* host = request.header("host");
  WebFile file;
  // Checked before method and path, so a request under a foreign name gets 421 whatever it asks
  // for.
  if (host && !isOwnHost(*host, ownHosts)) {
    response.status = 421;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "This bridge does not serve that host name\n";
  } else if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.headers.emplace_back("Allow", "GET, HEAD");
  } else if (findWebFile(request.target, file)) {
    response.headers.emplace_back("Content-Type", std::string(file.contentType));
    // HEAD takes this path too and gets the full body.
    response.body = std::string(file.body);
  } else if (!answerTrust(request.target, trust, response)) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "Not found\n";
  }
  return response;
}

}  // namespace brellow
