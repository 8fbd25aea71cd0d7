#pragma once
// The PC's LAN addresses: for the console's connection hints, and the origins of the pages
// the bridge serves.

#include <string>
#include <vector>

namespace brellow {

// The IPv4 addresses of the network interfaces that are up, as dotted text, in the order the
// system lists them, without loopback addresses (127.x). Duplicates stay; nothing is sorted.
// Empty when there is none or the query fails.
std::vector<std::string> localIPv4Addresses();

}  // namespace brellow
