// Winsock 2: WSAStartup/WSACleanup, WSASend gather writes, shutdown plus CancelIoEx to wake
// blocked reads and sends, closesocket to wake accept().

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "net/socket.h"
#include "net/socket_os.h"

namespace brellow {

namespace {

SOCKET sock(NativeSocket handle) { return static_cast<SOCKET>(handle); }

// The largest count handed to one Winsock call (its lengths are int or ULONG).
constexpr std::size_t kMaxChunk = 1u << 30;

}  // namespace

namespace os {

NativeSocket openStreamSocket() {
  // Not inherited by programs this one starts.
  return static_cast<NativeSocket>(
      ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

void allowAddressReuse(NativeSocket socket) {
  // On Windows SO_REUSEADDR would let a second bridge bind a port that one is listening on;
  // exclusive use makes that bind fail, so the second one reports the port as taken. (A
  // restart still binds at once: closed connections in TIME_WAIT do not block it here.)
  BOOL one = TRUE;
  ::setsockopt(sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void setNoDelay(NativeSocket socket) {
  BOOL one = TRUE;
  ::setsockopt(sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void closeSocket(NativeSocket socket) { ::closesocket(sock(socket)); }

std::string lastSocketError() { return "Winsock error " + std::to_string(::WSAGetLastError()); }

}  // namespace os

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

void Socket::shutdownSend() const {
  if (valid()) ::shutdown(sock(handle_), SD_SEND);
}

void Socket::shutdownBoth() const {
  if (!valid()) return;
  ::shutdown(sock(handle_), SD_BOTH);
  // Winsock does not promise that shutdown() wakes a recv() or send() already blocked on
  // another thread; cancelling the handle's pending I/O does, and leaves the handle reserved.
  ::CancelIoEx(reinterpret_cast<HANDLE>(handle_), nullptr);
}

void Listener::interrupt() {
  // Winsock wakes a blocked accept() only when the socket is closed. The accept thread checks
  // the server's running flag after every failed accept, so it never waits on a reused handle
  // for longer than one call.
  if (socket_.valid() && !interrupted_.exchange(true)) os::closeSocket(socket_.handle());
}

void Listener::close() {
  if (interrupted_) {
    socket_.release();  // closed by interrupt()
  } else {
    socket_.close();
  }
  port_ = 0;
}

}  // namespace brellow
