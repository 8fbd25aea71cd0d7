#pragma once
// The PC's LAN addresses and host name: for the console's connection hints, and the origins
// and host names of the pages the bridge serves.

#include <string>
#include <vector>

namespace brellow {

// The IPv4 addresses of the network interfaces that are up, as dotted text, in the order the
// system lists them, without loopback addresses (127.x). Duplicates stay; nothing is sorted.
// Empty when there is none or the query fails.
std::vector<std::string> localIPv4Addresses();

// This PC's host name as the system knows it ("studio-pc"; on Windows its DNS host name), or
// "" when the query fails.
std::string localHostName();

}  // namespace brellow
