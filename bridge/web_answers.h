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

// What the page and devices learn of the bridge's secure side.
struct WebTrust {
  bool secure = false;       // the bridge serves https:// and wss://
  std::string authorityPem;  // the bridge's own authority; empty with a user's certificate
  std::string fingerprint;   // "AB:CD:..." (of the authority, else of the user's certificate)
};

// A request whose Host header names none of `ownHosts`: 421 (one without a Host header is
// answered). Otherwise GET of a page file: 200 with it (HEAD: the same, whose body the server
// leaves out); "/tls.json": what `trust` says, for the page; "/ca.crt" and "/ca.mobileconfig":
// the authority's certificate, as PEM and as an iOS/iPadOS profile (404 without one); GET or
// HEAD of anything else: 404; any other method: 405. The security headers are the server's to
// add (webSecurityHeaders).
ws::HttpResponse answerHttp(const ws::HttpRequest& request,
                            const std::vector<std::string>& ownHosts,
                            const WebTrust& trust = {});

// The authority's certificate as an iOS/iPadOS configuration profile (a property list with one
// root-certificate payload). Its identifiers follow from the certificate, so the same authority
// always gives the same profile.
std::string authorityProfile(const std::string& authorityPem, const std::string& fingerprint);

}  // namespace brellow
