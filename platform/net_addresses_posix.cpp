// LAN addresses from getifaddrs, the host name from gethostname.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/net_addresses.h"

namespace brellow {

// Walks the getifaddrs list once and keeps the dotted form of each IPv4 address on an interface
// that is up. The text is copied out, so the list can be freed before returning.
std::vector<std::string> localIPv4Addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    const std::string address = text;
    if (address.rfind("127.", 0) == 0) continue;
    addresses.push_back(address);
  }
  freeifaddrs(list);
  return addresses;
}

std::string localHostName() {
  char name[256] = {};
  // One byte less than the zero-filled buffer, so even a cut name ends in a zero.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace brellow
