// BSD sockets (Linux): descriptors, sendmsg with MSG_NOSIGNAL, shutdown to wake blocked calls.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket.h"
#include "net/socket_os.h"

namespace brellow {

namespace {

int fd(NativeSocket handle) { return static_cast<int>(handle); }

}  // namespace

namespace os {

NativeSocket openStreamSocket() {
  // A failed socket() returns -1, which widens to all ones and so equals kInvalidSocket without a
  // separate check. SOCK_CLOEXEC closes the descriptor in a program started with exec.
  return static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

void allowAddressReuse(NativeSocket socket) {
  int one = 1;
  ::setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void setNoDelay(NativeSocket socket) {
  int one = 1;
  ::setsockopt(fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void closeSocket(NativeSocket socket) { ::close(fd(socket)); }

// errno keeps the reason only until another call overwrites it, so ask for the text right after
// the failure.
std::string lastSocketError() { return std::strerror(errno); }

}  // namespace os

bool SocketLibrary::start(std::string&) {
  started_ = true;
  return true;
}

void SocketLibrary::release() { started_ = false; }

long Socket::receive(void* buffer, std::size_t size) const {
  for (;;) {
    ssize_t n = ::recv(fd(handle_), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    // A signal that interrupts the wait is no error of the connection, so the read starts over.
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
  // An empty body stays out of the gather list, so a null `body` is not handed to sendmsg().
  int count = bodySize > 0 ? 2 : 1;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(fd(handle_), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    // A partial write may end inside either part. With a 4-byte head and a 100-byte body, sent =
    // 10 uses up the head and leaves 6; the body then resumes 6 bytes further on with 94 to go.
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

void Socket::shutdownSend() const {
  if (valid()) ::shutdown(fd(handle_), SHUT_WR);
}

void Listener::interrupt() {
  // On Linux shutting a listening socket down makes accept() fail with EINVAL at once.
  if (socket_.valid() && !interrupted_.exchange(true)) socket_.shutdownBoth();
}

void Listener::close() {
  // interrupt() only shuts the socket down here, so the handle is still owned and is closed at
  // this point.
  socket_.close();
  port_ = 0;
}

}  // namespace brellow
