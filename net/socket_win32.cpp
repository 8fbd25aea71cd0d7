// Winsock 2: WSAStartup/WSACleanup, WSASend gather writes, shutdown plus CancelIoEx to wake
// blocked reads and sends, closesocket to wake accept().

#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace brellow {

namespace {

SOCKET sock(NativeSocket handle) { return static_cast<SOCKET>(handle); }

void setNoDelay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::string lastError() { return "Winsock error " + std::to_string(::WSAGetLastError()); }

// The largest count handed to one Winsock call (its lengths are int or ULONG).
constexpr std::size_t kMaxChunk = 1u << 30;

}  // namespace

bool SocketLibrary::start(std::string& error) {
  if (started_) return true;
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    error = "WSAStartup failed";
    return false;
  }
  started_ = true;
  return true;
}

void SocketLibrary::release() {
  if (started_) {
    ::WSACleanup();
    started_ = false;
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalidSocket;
  }
  return *this;
}

long Socket::receive(void* buffer, std::size_t size) const {
  int n = ::recv(sock(handle_), static_cast<char*>(buffer),
                 static_cast<int>(std::min(size, kMaxChunk)), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

bool Socket::send(const void* head, std::size_t headSize, const void* body,
                  std::size_t bodySize) const {
  const char* data[2] = {static_cast<const char*>(head), static_cast<const char*>(body)};
  std::size_t left[2] = {headSize, bodySize};
  int first = 0;
  while (first < 2 && left[first] == 0) ++first;
  while (first < 2) {
    WSABUF parts[2];
    DWORD count = 0;
    for (int i = first; i < 2; ++i) {
      if (left[i] == 0) continue;
      parts[count].buf = const_cast<char*>(data[i]);
      parts[count].len = static_cast<ULONG>(std::min(left[i], kMaxChunk));
      ++count;
    }
    DWORD sent = 0;
    if (::WSASend(sock(handle_), parts, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR ||
        sent == 0) {
      return false;
    }
    std::size_t rest = sent;
    for (int i = first; i < 2 && rest > 0; ++i) {
      std::size_t step = std::min(rest, left[i]);
      data[i] += step;
      left[i] -= step;
      rest -= step;
    }
    while (first < 2 && left[first] == 0) ++first;
  }
  return true;
}

void Socket::shutdownBoth() const {
  if (!valid()) return;
  ::shutdown(sock(handle_), SD_BOTH);
  // Winsock does not promise that shutdown() wakes a recv() or send() already blocked on
  // another thread; cancelling the handle's pending I/O does, and leaves the handle reserved.
  ::CancelIoEx(reinterpret_cast<HANDLE>(handle_), nullptr);
}

void Socket::close() {
  if (valid()) {
    ::closesocket(sock(handle_));
    handle_ = kInvalidSocket;
  }
}

bool Listener::open(std::uint16_t port, int backlog, ListenError& error) {
  close();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    error = ListenError::createFailed;
    return false;
  }
  // On Windows SO_REUSEADDR would let a second bridge bind a port that one is listening on;
  // exclusive use makes that bind fail, so the second one reports the port as taken. (A
  // restart still binds at once: closed connections in TIME_WAIT do not block it here.)
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    ::closesocket(s);
    error = ListenError::bindFailed;
    return false;
  }
  if (::listen(s, backlog) == SOCKET_ERROR) {
    ::closesocket(s);
    error = ListenError::listenFailed;
    return false;
  }
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  } else {
    port_ = port;
  }
  handle_ = static_cast<NativeSocket>(s);
  interrupted_ = false;
  error = ListenError::none;
  return true;
}

Socket Listener::accept(std::string& peerAddress) const {
  sockaddr_in peer{};
  int length = sizeof peer;
  SOCKET s = ::accept(sock(handle_), reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) return Socket();
  setNoDelay(s);
  char text[22] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  peerAddress = text;
  return Socket(static_cast<NativeSocket>(s));
}

void Listener::interrupt() {
  // Winsock wakes a blocked accept() only when the socket is closed. The accept thread checks
  // the server's running flag after every failed accept, so it never waits on a reused handle
  // for longer than one call.
  if (handle_ != kInvalidSocket && !interrupted_.exchange(true)) {
    ::closesocket(sock(handle_));
  }
}

void Listener::close() {
  if (handle_ != kInvalidSocket) {
    if (!interrupted_) ::closesocket(sock(handle_));
    handle_ = kInvalidSocket;
  }
  port_ = 0;
}

Socket connectTcp4(const std::string& host, std::uint16_t port, const std::string& localAddress,
                   std::string& error) {
  Socket result(static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, 0)));
  if (!result.valid()) {
    error = "cannot create socket: " + lastError();
    return result;
  }
  SOCKET s = sock(result.handle());
  if (!localAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1) {
      error = "not an IPv4 address: " + localAddress;
      return Socket();
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
      error = "cannot bind to " + localAddress + ": " + lastError();
      return Socket();
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return Socket();
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == SOCKET_ERROR) {
    error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + lastError();
    return Socket();
  }
  setNoDelay(s);
  return result;
}

}  // namespace brellow
