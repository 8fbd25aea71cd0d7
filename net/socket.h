#pragma once
// The thin layer between the WebSocket server and the platform's sockets (BSD sockets or
// Winsock 2): the socket library's lifetime, owned TCP sockets, the IPv4 listener and a
// loopback client connection for tests and benchmarks. All sockets are blocking.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brellow {

// A socket handle widened to one type: an int descriptor on POSIX, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};

// The platform's socket library (WSAStartup 2.2 / WSACleanup on Windows; nothing on POSIX).
// Each successful start() is balanced by one release(), at the latest by the destructor.
class SocketLibrary {
 public:
  SocketLibrary() = default;
  ~SocketLibrary() { release(); }
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;

  // false with error "WSAStartup failed" when the library cannot be started.
  bool start(std::string& error);
  void release();

 private:
  bool started_ = false;
};

// One owned stream socket, closed on destruction. Move-only.
// Threads: receive() and send() may run on different threads at once; shutdownBoth() may be
// called from any thread while others are blocked in receive() or send(). close() and moves
// need the caller to know that no other thread uses the socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalidSocket; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ != kInvalidSocket; }
  NativeSocket handle() const { return handle_; }

  // Reads up to `size` bytes. Returns the count read (> 0), 0 when the peer has closed its side
  // or the socket was shut down, and -1 on an error. Blocks until at least one byte is there.
  long receive(void* buffer, std::size_t size) const;

  // Writes the `headSize` bytes at `head` followed by the `bodySize` bytes at `body` as one
  // gather write (neither is copied), repeating partial writes until every byte is handed to
  // the socket. Returns false when a write fails (also when shutdownBoth() ends a blocked
  // one); how much went out is then unknown. Never raises SIGPIPE. `body` may be null when
  // `bodySize` is 0.
  bool send(const void* head, std::size_t headSize, const void* body = nullptr,
            std::size_t bodySize = 0) const;

  // Shuts both directions down without releasing the handle: the peer sees the connection
  // closed, and a receive() or send() blocked on another thread returns at once with 0 or an
  // error. Harmless on an invalid or already shut-down socket.
  void shutdownBoth() const;

  // Shuts the sending direction down: the peer reads the end of the stream after what was
  // sent, while this side can still receive.
  void shutdownSend() const;

  void close();

  // Gives the handle up without closing it (it was closed elsewhere).
  NativeSocket release() {
    const NativeSocket handle = handle_;
    handle_ = kInvalidSocket;
    return handle;
  }

 private:
  NativeSocket handle_ = kInvalidSocket;
};

// Why opening a listener failed.
enum class ListenError { none, createFailed, bindFailed, listenFailed };

// An IPv4 TCP listening socket on all interfaces, closed on destruction.
// Threads: open() and close() on the owner's thread; accept() on one accept thread;
// interrupt() from the owner's thread while accept() may be blocked.
class Listener {
 public:
  Listener() = default;
  ~Listener() { close(); }

  // Creates the socket, lets a restarted program bind the port at once (SO_REUSEADDR; on
  // Windows exclusive use, so that a second program cannot bind it), binds it to
  // 0.0.0.0:`port` (0 picks a free port) and listens with a backlog of `backlog`. On failure
  // returns false, sets `error` to the failed step and leaves the listener closed.
  bool open(std::uint16_t port, int backlog, ListenError& error);

  // The port the listener is bound to, 0 when closed.
  std::uint16_t port() const { return port_; }

  // Waits for the next connection. Returns it with TCP_NODELAY set and its peer's IPv4 address
  // in dotted text in `peerAddress`; an invalid socket when accepting failed or the listener
  // was interrupted.
  Socket accept(std::string& peerAddress) const;

  // Makes a blocked accept() return and every later one fail. The handle stays reserved until
  // close(), so no other socket can take its number while the accept thread may still use it
  // (on Windows, where only closing the socket wakes accept(), it is closed here).
  void interrupt();

  // Releases the socket; call once the accept thread has ended.
  void close();

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> interrupted_{false};
};

// Opens a TCP connection to `host`:`port` (IPv4 dotted text), first binding the local end to
// `localAddress` when it is not empty (for example "127.0.0.2", to appear as another machine
// on a loopback test). Sets TCP_NODELAY. Returns an invalid socket and sets `error` on failure.
// On Windows a SocketLibrary must be started while the socket is in use.
Socket connectTcp4(const std::string& host, std::uint16_t port, const std::string& localAddress,
                   std::string& error);

}  // namespace brellow
