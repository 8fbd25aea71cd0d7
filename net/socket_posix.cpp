// BSD sockets (Linux): descriptors, sendmsg with MSG_NOSIGNAL, shutdown to wake blocked calls.

#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brellow {

namespace {

int fd(NativeSocket handle) { return static_cast<int>(handle); }

void setNoDelay(int s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool SocketLibrary::start(std::string&) {
  started_ = true;
  return true;
}

void SocketLibrary::release() { started_ = false; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalidSocket;
  }
  return *this;
}

long Socket::receive(void* buffer, std::size_t size) const {
  for (;;) {
    ssize_t n = ::recv(fd(handle_), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool Socket::send(const void* head, std::size_t headSize, const void* body,
                  std::size_t bodySize) const {
  iovec parts[2];
  parts[0].iov_base = const_cast<void*>(head);
  parts[0].iov_len = headSize;
  parts[1].iov_base = const_cast<void*>(body);
  parts[1].iov_len = bodySize;
  iovec* next = parts;
  int count = bodySize > 0 ? 2 : 1;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(fd(handle_), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
  return true;
}

void Socket::shutdownBoth() const {
  if (valid()) ::shutdown(fd(handle_), SHUT_RDWR);
}

void Socket::close() {
  if (valid()) {
    ::close(fd(handle_));
    handle_ = kInvalidSocket;
  }
}

bool Listener::open(std::uint16_t port, int backlog, ListenError& error) {
  close();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    error = ListenError::createFailed;
    return false;
  }
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    error = ListenError::bindFailed;
    return false;
  }
  if (::listen(s, backlog) != 0) {
    ::close(s);
    error = ListenError::listenFailed;
    return false;
  }
  socklen_t length = sizeof address;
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
  socklen_t length = sizeof peer;
  int s = ::accept(fd(handle_), reinterpret_cast<sockaddr*>(&peer), &length);
  if (s < 0) return Socket();
  setNoDelay(s);
  char text[22] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  peerAddress = text;
  return Socket(static_cast<NativeSocket>(s));
}

void Listener::interrupt() {
  // On Linux shutting a listening socket down makes accept() fail with EINVAL at once.
  if (handle_ != kInvalidSocket && !interrupted_.exchange(true)) {
    ::shutdown(fd(handle_), SHUT_RDWR);
  }
}

void Listener::close() {
  if (handle_ != kInvalidSocket) {
    ::close(fd(handle_));
    handle_ = kInvalidSocket;
  }
  port_ = 0;
}

Socket connectTcp4(const std::string& host, std::uint16_t port, const std::string& localAddress,
                   std::string& error) {
  Socket result(static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, 0)));
  if (!result.valid()) {  // the descriptor -1 widens to kInvalidSocket
    error = std::string("cannot create socket: ") + std::strerror(errno);
    return result;
  }
  int s = fd(result.handle());
  if (!localAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1) {
      error = "not an IPv4 address: " + localAddress;
      return Socket();
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      error = "cannot bind to " + localAddress + ": " + std::strerror(errno);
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
  if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return Socket();
  }
  setNoDelay(s);
  return result;
}

}  // namespace brellow
