#include "bridge/web_answers.h"

#include "platform/ascii.h"
#include "web/web_page.h"

namespace brellow {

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
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  hosts.insert(hosts.end(), lanAddresses.begin(), lanAddresses.end());
  if (!hostName.empty()) {
    hosts.push_back(asciiLower(hostName));
    hosts.push_back(asciiLower(hostName) + ".local");
  }
  return hosts;
}

namespace {

// True for a dotted IPv4 address in 127.0.0.0/8: every one of them is this PC.
bool loopbackIPv4(std::string_view name) {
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
    name = name.substr(0, std::min(name.size(), name.find(']') + 1));
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (loopbackIPv4(name)) return true;
  for (const std::string& own : ownHosts)
    if (equalsIgnoringAsciiCase(name, own)) return true;
  return false;
}

ws::HttpResponse answerHttp(const ws::HttpRequest& request,
                            const std::vector<std::string>& ownHosts) {
  ws::HttpResponse response;
  const std::string* host = request.header("host");
  WebFile file;
  if (host && !isOwnHost(*host, ownHosts)) {
    response.status = 421;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "This bridge does not serve that host name\n";
  } else if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.headers.emplace_back("Allow", "GET, HEAD");
  } else if (!findWebFile(request.target, file)) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "Not found\n";
  } else {
    response.headers.emplace_back("Content-Type", std::string(file.contentType));
    response.body = std::string(file.body);
  }
  return response;
}

}  // namespace brellow
