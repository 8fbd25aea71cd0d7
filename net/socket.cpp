// What the socket layer does the same way on every platform: the listener's set-up, accepting,
// and connecting, over the BSD calls that POSIX and Winsock share.

#include "net/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using OsSocket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
using OsSocket = int;
#endif

#include "net/socket_os.h"

namespace brellow {

namespace {

OsSocket native(NativeSocket handle) { return static_cast<OsSocket>(handle); }

// Takes address and port in host byte order and converts both. Callers that parse a textual
// address overwrite sin_addr afterwards with inet_pton, whose result is already in network order.
sockaddr_in ipv4(std::uint32_t hostOrderAddress, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(hostOrderAddress);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, a self-move would close the handle and lose it.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalidSocket;
  }
  return *this;
}

void Socket::close() {
  if (valid()) {
    os::closeSocket(handle_);
    // Resetting the handle makes a second close() do nothing, rather than close a number the
    // system may have given out again.
    handle_ = kInvalidSocket;
  }
}

bool Listener::open(std::uint16_t port, int backlog, ListenError& error) {
  close();
  // Set up in a local socket that is moved into socket_ only once it listens, so a failure at any
  // step never leaves a half-prepared listener behind.
  Socket socket(os::openStreamSocket());
  if (!socket.valid()) {
    error = ListenError::createFailed;
    return false;
  }
  // Address reuse only affects a later bind, so it has to be set first.
  os::allowAddressReuse(socket.handle());
  sockaddr_in address = ipv4(INADDR_ANY, port);
  if (::bind(native(socket.handle()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = ListenError::bindFailed;
    return false;
  }
  if (::listen(native(socket.handle()), backlog) != 0) {
    error = ListenError::listenFailed;
    return false;
  }
  socklen_t length = sizeof address;
  const bool named =
      ::getsockname(native(socket.handle()), reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // For port 0 the system picks a free port, and getsockname tells which; if that call fails, the
  // requested number is kept.
  port_ = named ? ntohs(address.sin_port) : port;
  socket_ = std::move(socket);
  interrupted_ = false;
  error = ListenError::none;
  return true;
}

Socket Listener::accept(std::string& peerAddress) const {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const OsSocket s =
      ::accept(native(socket_.handle()), reinterpret_cast<sockaddr*>(&peer), &length);
  Socket accepted(static_cast<NativeSocket>(s));  // -1 and INVALID_SOCKET widen to invalid
  // On failure the caller gets an invalid socket and peerAddress keeps its old content.
  if (!accepted.valid()) return accepted;
  os::setNoDelay(accepted.handle());
  char text[22] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  peerAddress = text;
  return accepted;
}

// Takes numeric IPv4 addresses only; a host name is refused, not looked up. On failure the
// returned socket is invalid and error says why; on success error is left as it was.
Socket connectTcp4(const std::string& host, std::uint16_t port, const std::string& localAddress,
                   std::string& error) {
  Socket result(os::openStreamSocket());
  if (!result.valid()) {
    error = "cannot create socket: " + os::lastSocketError();
    return result;
  }
  const OsSocket s = native(result.handle());
  if (!localAddress.empty()) {
    // Port 0 fixes only the local address and lets the system choose the port.
    sockaddr_in local = ipv4(INADDR_ANY, 0);
    if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1) {
      error = "not an IPv4 address: " + localAddress;
      return Socket();
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      error = "cannot bind to " + localAddress + ": " + os::lastSocketError();
      return Socket();
    }
  }
  sockaddr_in remote = ipv4(INADDR_ANY, port);
  if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return Socket();
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + os::lastSocketError();
    return Socket();
  }
  os::setNoDelay(result.handle());
  return result;
}

}  // namespace brellow
