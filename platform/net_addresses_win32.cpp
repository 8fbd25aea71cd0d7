// LAN addresses from the IP Helper API, the host name from GetComputerNameEx.

#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <iphlpapi.h>

#include <vector>

#include "platform/net_addresses.h"
#include "platform/win32_text.h"

namespace brellow {

// Asks the system for the adapters in two calls, one for the size and one for the data, then
// flattens the adapters and their addresses into one list of dotted text. The host name arrives as
// UTF-16 and leaves as UTF-8.
std::vector<std::string> localIPv4Addresses() {
  std::vector<std::string> addresses;
  ULONG size = 0;
  // Without a buffer this call only leaves the number of bytes needed in `size`.
  GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size);
  if (size == 0) return addresses;
  std::vector<unsigned char> buffer(size, 0);
  // The nodes and the socket addresses they point to lie in `buffer`, which must outlive the loops
  // below.
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_INET, 0, nullptr, adapters, &size) != NO_ERROR) return addresses;
  for (const IP_ADAPTER_ADDRESSES* adapter = adapters; adapter; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (!address || address->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      const std::string dotted = text;
      if (dotted.rfind("127.", 0) == 0) continue;
      addresses.push_back(dotted);
    }
  }
  return addresses;
}

std::string localHostName() {
  wchar_t name[256] = {};
  // Counted in wchar_t, not bytes; a name that does not fit makes the call fail.
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return wideToUtf8(name);
}

}  // namespace brellow
