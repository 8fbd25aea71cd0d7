#pragma once
// The few socket calls in which BSD sockets and Winsock differ, for net/socket.cpp. Their
// bodies are in socket_posix.cpp and socket_win32.cpp.

#include <string>

#include "net/socket.h"

namespace brellow::os {

// A new IPv4 stream socket; kInvalidSocket on failure.
NativeSocket openStreamSocket();
// Lets a listener bind its port at once after a restart (see Listener::open).
void allowAddressReuse(NativeSocket socket);
void setNoDelay(NativeSocket socket);
void closeSocket(NativeSocket socket);
// The text of the last socket error of this thread.
std::string lastSocketError();

}  // namespace brellow::os
