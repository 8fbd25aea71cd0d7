#pragma once
// What the bridge answers to plain HTTP on its port: the files of its web page.

#include <string>
#include <string_view>
#include <vector>

#include "net/websocket_protocol.h"

namespace brellow {

// The header fields of every HTTP answer the bridge gives, errors included: no caching, no
// content sniffing, nothing but the page's own files and WebSocket connections, and never
// inside another site's frame.
ws::HttpHeaders webSecurityHeaders();

// The host names a page request may name in its Host header: localhost, 127.0.0.1, [::1], the
// LAN addresses given, and the PC's host name, also with ".local" (all lower case).
std::vector<std::string> ownWebHosts(const std::vector<std::string>& lanAddresses,
                                     const std::string& hostName);

// True when the Host header value `host` ("name", "name:port", "[v6]:port") names one of
// `ownHosts` (letter case ignored) or an address in 127.0.0.0/8. A page on another name (a rebinding DNS name that leads
// here) is not the bridge's own.
bool isOwnHost(std::string_view host, const std::vector<std::string>& ownHosts);

// A request whose Host header names none of `ownHosts`: 421 (one without a Host header is
// answered). Otherwise GET of a page file: 200 with it (HEAD: the same, whose body the server
// leaves out); GET or HEAD of anything else: 404; any other method: 405. The security headers
// are the server's to add (webSecurityHeaders).
ws::HttpResponse answerHttp(const ws::HttpRequest& request,
                            const std::vector<std::string>& ownHosts);

}  // namespace brellow
