#pragma once
// The program's WebSocket endpoint: a TCP listener on all IPv4 interfaces, one thread per
// connection, whole text and binary messages handed to the owner by client id.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/websocket_protocol.h"
#include "tls/tls_session.h"

namespace brellow {

// How much a connection may ask of the server, by whether its owner trusts it (see
// WebSocketServer::setTrusted). A message over its limit closes the connection with status
// 1009.
struct MessageLimits {
  std::uint64_t text = 0;    // bytes of one text message, fragments together
  std::uint64_t binary = 0;  // bytes of one binary message, fragments together
};

struct ServerOptions {
  MessageLimits untrusted{64 * 1024, 1024 * 1024};
  MessageLimits trusted{1024 * 1024, 64 * 1024 * 1024};
  // A handshake must be complete within this, or the connection is closed.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // An untrusted connection that sends no message for this long is closed.
  std::chrono::milliseconds untrustedIdleTimeout{std::chrono::minutes(5)};
  // Places for untrusted connections (those in their handshake included), in all and per
  // source: a connection from the network takes one at accept; one from this PC (127.0.0.1,
  // ::1) only after its handshake and onOpen, which may trust it, and then in a source of its
  // own when it carries an Origin (a web page in the PC's browser). A connection beyond its
  // source's places is closed at once; when every place is taken, the untrusted connection
  // heard from least recently is closed to make room. A connection once trusted never takes a
  // place again.
  int maxUntrusted = 64;
  int maxUntrustedPerSource = 8;
  // How long the accept thread waits after a failed accept (out of descriptors, ...).
  std::chrono::milliseconds acceptRetryDelay{100};
  int listenBacklog = 128;
  // Header fields of every plain HTTP answer, errors included (not of the 101).
  ws::HttpHeaders httpHeaders;
};

// What the server knows of a connection.
struct ClientInfo {
  std::string address;      // the peer's IPv4 address, dotted text
  bool isLoopback = false;  // address is exactly "127.0.0.1" (or "::1")
  bool hasOrigin = false;   // the handshake carried an Origin field (a browser's)
  std::string origin;       // its value
  bool secure = false;      // the connection is TLS (wss:// or https://)
};

// Serves WebSocket clients (RFC 6455 without extensions, subprotocols or UTF-8 checks) and
// moves whole messages between them and its owner.
//
// Threads: the owner's thread calls start(), stop() and the destructor. One accept thread
// takes connections; each connection gets a client thread of its own, which runs the
// handshake, reads frames and makes the callbacks; a watchdog thread closes connections that
// overrun their time limits. Any thread may call sendText(), sendBinary(), clientInfo(),
// setTrusted() and closeClient(), including a callback.
//
// Client ids start at 1, grow by one per accepted TCP connection (also one whose handshake
// fails) and are never reused while the process runs.
class WebSocketServer {
 public:
  // Callbacks. Set them before start(); client threads read them without a lock. Each runs
  // on the thread of the client concerned with no lock of the server held, so one client's
  // callbacks come one at a time in the order of its frames while different clients' come
  // concurrently. An empty callback drops what it would have received. An exception out of a
  // callback ends that one connection, with a line on standard error.
  //
  // A connection completed its handshake; before any of its messages. (The owner may trust it
  // here: see setTrusted.)
  std::function<void(int id)> onOpen;
  // A plain HTTP request (no WebSocket upgrade) whose head fits in kMaxHttpHeadBytes: the
  // answer goes out and the connection closes (no other callback). Called on the
  // connection's own thread. Without it such a request gets 400.
  std::function<ws::HttpResponse(const ws::HttpRequest& request)> onHttp;
  // A complete text message (its bytes as received; not checked for UTF-8).
  std::function<void(int id, const std::string& text)> onText;
  // A complete binary message. The callback may change the bytes (and send them back from
  // there): the buffer is the client thread's own, valid during the call and reused for the
  // next message. It starts at an address aligned for any type.
  std::function<void(int id, std::span<unsigned char> bytes)> onBinary;
  // The last callback for a connection that completed its handshake, exactly once, after the
  // id has left the registry (sends to it fail from then on). `peerCloseCode` is the status
  // code of the close frame the client sent (1005 for one without a code), or 0 when the
  // connection ended without one (a dropped network, a time limit, a refused message). A
  // connection that never completed its handshake gets no callback at all.
  std::function<void(int id, int peerCloseCode)> onClose;

  explicit WebSocketServer(ServerOptions options = {});
  // Stops the server as stop() does.
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Starts listening on 0.0.0.0:`port` (0 picks a free port, see port()) and starts the
  // accept thread. On failure returns false with one of "WSAStartup failed", "cannot create
  // socket", "cannot bind port <port> (is another bridge already running?)" or "listen
  // failed" in `error`, and nothing runs. Returns false with "server already running" when
  // called while running.
  bool start(unsigned short port, std::string& error);

  // Closes the listener, shuts every connection down (so blocked reads and sends return) and
  // returns once the accept thread and every client thread have ended and every due onClose
  // has been delivered; after that no callback can reach the owner. Callbacks still running
  // when it is called finish first (they may keep sending; their sends fail), so it must not
  // be called from a callback, nor while holding a lock that a callback may wait for.
  // Harmless when not running.
  void stop();

  // Serves connections that open with a TLS handshake (first byte 0x16) over TLS with
  // `config`, HTTP and WebSocket inside; any other first byte is served in the clear as
  // before. Null (the default) serves everything in the clear. Call before start().
  void setTls(std::shared_ptr<TlsServerConfig> config) { tls_ = std::move(config); }

  // The port being listened on (the bound one when start() was given 0); 0 before start().
  unsigned short port() const { return port_; }

  // Sends `text` as one unfragmented text frame. true when every byte was handed to the
  // socket; false when `id` is not registered or no longer open, or the send failed. Blocks
  // while the client's socket buffer is full, at most until one 64 KiB piece of it has waited
  // for kSendTimeout (checked every 200 ms): the connection is then shut down (its thread ends it,
  // with onClose), as after any failed send. Frames to one client never interleave. Each client's
  // own thread sends its replies; a send from another thread waits behind any send in progress.
  bool sendText(int id, const std::string& text);

  // The same with one binary frame of the `size` bytes at `data`, written from there.
  bool sendBinary(int id, const void* data, std::size_t size);
  bool sendBinary(int id, std::span<const unsigned char> bytes) {
    return sendBinary(id, bytes.data(), bytes.size());
  }

  // How long a send may make no progress before its connection is closed.
  static constexpr std::chrono::seconds kSendTimeout{10};

  // Copies what the server knows of the connection into `info` and returns true while `id` is
  // registered; otherwise returns false and leaves `info` untouched.
  bool clientInfo(int id, ClientInfo& info);

  // Marks the connection trusted (its owner paired it) or not. A trusted connection has the
  // larger message limits and no idle time limit; it gives up its untrusted place for good.
  // Connections start untrusted. Nothing happens for an unknown id.
  void setTrusted(int id, bool trusted);

  // Sends a close frame to `id` (with status `code` and `reason` when `code` is not 0, else
  // empty), then stops all further sends to it. The connection ends (with onClose) when the
  // peer answers or drops it. Nothing happens for an unknown id. Any thread.
  void closeClient(int id, std::uint16_t code = 0, const std::string& reason = {});

  // An object of the owner's for connection `id`, kept with the connection until it ends
  // (released after its onClose). Set, replaced and read only on the connection's own thread
  // (in its callbacks), so that reading it takes no lock; a call on any other thread does
  // nothing. The owner keeps a session here that its callbacks find without a table.
  void setContext(int id, std::shared_ptr<void> context);
  // The object set for `id`, when called on `id`'s own thread; null otherwise.
  void* contextHere(int id) const;

 private:
  struct ClientConn;

  // A client thread and the connection it serves, for stop() to shut down and join.
  struct Worker {
    std::thread thread;
    std::weak_ptr<ClientConn> conn;
  };

  std::shared_ptr<ClientConn> findClient(int id);
  // The connection `id` when the calling thread is its client thread and it is registered:
  // a callback's replies go out through it without the registry's lock and lookup. Null on
  // any other thread.
  ClientConn* servedHere(int id) const;
  // Sends a close frame with status `code` and ends the connection gracefully.
  void closeWithStatus(ClientConn& conn, std::uint16_t code);
  // After the last thing sent: reads and drops what the peer still sends, for a while.
  void linger(ClientConn& conn);
  bool sendFrame(ClientConn& conn, std::uint8_t opcode, const void* data, std::size_t length);
  // Hands the `headSize` bytes at `head` and the `bodySize` at `body` to the connection: to the
  // socket, or sealed by its TLS session first. The caller holds conn.sendMutex.
  bool write(ClientConn& conn, const void* head, std::size_t headSize, const void* body = nullptr,
             std::size_t bodySize = 0);
  // Sends what the connection's TLS session made for the peer while reading (handshake
  // records, alerts). Takes conn.sendMutex.
  bool flushTlsOutput(ClientConn& conn);
  // Reads the connection's plaintext: what the first look read, then the socket's bytes,
  // through its TLS session when it has one. As ws::ByteSource::read. Client thread only.
  long readPlain(ClientConn& conn, void* buffer, std::size_t size);
  // Reads the connection's first bytes and starts TLS when they open a handshake. False when
  // the connection ended (or its TLS session could not be made). Client thread only.
  bool firstLook(ClientConn& conn);
  void acceptLoop();
  void watchdogLoop();
  void clientLoop(std::shared_ptr<ClientConn> conn);
  bool handshake(ClientConn& conn, std::string& pending);
  void readMessages(ClientConn& conn, const std::string& pending);
  void endConnection(ClientConn& conn, bool registered);
  void reapFinishedWorkers();
  // Gives `conn` an untrusted place in `source`, making room when all are taken. False when
  // that source has no place left (the connection must then be closed). True at once for a
  // connection that holds a place or was ever trusted.
  bool takePlace(ClientConn& conn, const std::string& source);
  // Gives up the place `conn` holds, if any.
  void releasePlace(ClientConn& conn);

  // What a client thread serves, from its registration until its onClose.
  struct Serving {
    const WebSocketServer* server = nullptr;
    ClientConn* conn = nullptr;
  };
  static thread_local Serving serving_;

  const ServerOptions options_;
  std::shared_ptr<TlsServerConfig> tls_;
  std::atomic<bool> running_{false};
  unsigned short port_ = 0;
  SocketLibrary library_;
  Listener listener_;
  std::thread acceptThread_;

  // Untrusted places: the connections holding one, and how many each source holds.
  std::mutex placesMutex_;
  std::map<int, ClientConn*> placeHolders_;     // by id; each releases its place before it ends
  std::map<std::string, int> placesBySource_;  // no entry for a source holding none

  std::mutex clientsMutex_;
  std::map<int, std::weak_ptr<ClientConn>> clients_;  // connections past their handshake

  // Every client thread not yet joined, by client id, with the ids of those that have ended.
  // The accept thread joins ended ones before it starts another; stop() joins all of them.
  // The watchdog reads the connections' deadlines through this map.
  std::mutex workersMutex_;
  std::map<int, Worker> workers_;
  std::vector<int> finishedWorkers_;

  // Wakes the watchdog and the accept thread's retry wait when the server stops.
  std::mutex stopMutex_;
  std::condition_variable stopping_;
  std::thread watchdogThread_;
};

}  // namespace brellow
