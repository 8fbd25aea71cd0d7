#include "net/websocket_server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "net/websocket_protocol.h"
#include "platform/text.h"

namespace brellow {

namespace {

using Clock = std::chrono::steady_clock;

// Client ids for the whole process: 1, 2, ... in accept order, never reused.
std::atomic<int> nextId{1};

// How often the watchdog looks at the connections' deadlines.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(200);

// How long a connection closed by the server reads what its peer still sends.
constexpr auto kLingerAfterClose = std::chrono::seconds(2);

// A frame goes out in pieces of at most this many bytes (64 KiB); the watchdog ends a send
// whose piece has waited for kSendTimeout.
constexpr std::size_t kSendPiece = 65536;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::int64_t deadlineAfter(std::chrono::milliseconds limit) {
  return nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
}

bool loopbackAddress(const std::string& address) {
  return address == "127.0.0.1" || address == "::1";
}

// Reads through a callable: the connection's plaintext, however it arrives.
template <typename Read>
class ReadingSource : public ws::ByteSource {
 public:
  explicit ReadingSource(Read read) : read_(std::move(read)) {}
  long read(void* buffer, std::size_t size) override { return read_(buffer, size); }

 private:
  Read read_;
};

// How much the server reads from a socket at once (and so the most a first look sees).
constexpr std::size_t kReadPiece = 16384;

}  // namespace

// One accepted connection. Shared between its client thread (which holds it for the thread's
// life), the registry (a weak reference, once the handshake is done), a sender (for one send)
// and stop() and the watchdog (for one shutdown). The socket is closed by the destructor, so
// its handle can never be reused for another connection while any of them may still touch it;
// the client thread shuts it down when the connection ends, which is what the peer sees.
struct WebSocketServer::ClientConn {
  ClientConn(Socket socket, int clientId, std::string peer)
      : sock(std::move(socket)),
        id(clientId),
        address(std::move(peer)),
        isLoopback(loopbackAddress(address)) {}

  Socket sock;
  const int id;
  const std::string address;
  const bool isLoopback;
  // Set by the client thread before the connection is registered; read-only afterwards.
  bool hasOrigin = false;
  std::string origin;
  std::mutex sendMutex;          // held while one frame (header and payload) is written
  // TLS, when the connection opened with a handshake: set by the client thread before the
  // connection is registered, never changed after.
  std::unique_ptr<TlsSession> tls;
  // Held while the session is used (it is not thread-safe); never across a socket call.
  std::mutex tlsMutex;
  std::string tlsOutput;  // under tlsMutex: records the reading side made, not yet sent
  // Under sendMutex: the records being sent. It keeps its capacity, so a stream of blocks
  // allocates nothing.
  std::string wire;
  // The client thread's own: plaintext read but not yet taken (from plainAt on).
  std::string plain;
  std::size_t plainAt = 0;
  std::atomic<bool> open{true};  // cleared when the connection ends or closeClient() ran
  // Changed only under clientsMutex_, once registered.
  std::atomic<bool> trusted{false};
  // Under placesMutex_: the source whose untrusted place it holds (or held), whether it holds
  // one, and whether it was ever trusted (then it never takes one again).
  std::string source;
  bool holdsPlace = false;
  bool everTrusted = false;
  // When the connection was accepted or last sent a frame while untrusted (steady clock, ns):
  // the one heard from least recently gives up its place to a newcomer.
  std::atomic<std::int64_t> lastHeardNs{nowNs()};
  // When the watchdog shuts the connection down (steady clock, ns); 0: never.
  std::atomic<std::int64_t> deadlineNs{0};
  // When the piece being sent was handed to the socket (steady clock, ns); 0: no send.
  std::atomic<std::int64_t> sendingSinceNs{0};
  // The client thread's own: the status of the close frame the peer sent (0: none yet), and
  // the owner's object (see setContext).
  int peerCloseCode = 0;
  std::shared_ptr<void> context;
};

WebSocketServer::WebSocketServer(ServerOptions options) : options_(std::move(options)) {}

WebSocketServer::~WebSocketServer() { stop(); }

bool WebSocketServer::start(unsigned short port, std::string& error) {
  if (acceptThread_.joinable()) {
    error = "server already running";
    return false;
  }
  if (!library_.start(error)) return false;
  ListenError failure = ListenError::none;
  if (!listener_.open(port, options_.listenBacklog, failure)) {
    switch (failure) {
      case ListenError::createFailed:
        error = "cannot create socket";
        break;
      case ListenError::bindFailed:
        error =
            "cannot bind port " + std::to_string(port) + " (is another bridge already running?)";
        break;
      default:
        error = "listen failed";
        break;
    }
    library_.release();
    return false;
  }
  port_ = listener_.port();
  running_ = true;
  acceptThread_ = std::thread(&WebSocketServer::acceptLoop, this);
  watchdogThread_ = std::thread(&WebSocketServer::watchdogLoop, this);
  return true;
}

void WebSocketServer::stop() {
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    running_ = false;
  }
  stopping_.notify_all();
  listener_.interrupt();
  acceptThread_.join();
  watchdogThread_.join();
  listener_.close();

  // No client thread starts from here on. Shutting every socket down makes each blocked read
  // or send return; each thread then ends its connection (with onClose once registered).
  std::map<int, Worker> workers;
  {
    std::lock_guard<std::mutex> lock(workersMutex_);
    workers.swap(workers_);
    for (auto& entry : workers) {
      if (auto conn = entry.second.conn.lock()) conn->sock.shutdownBoth();
    }
  }
  for (auto& entry : workers) entry.second.thread.join();
  {
    std::lock_guard<std::mutex> lock(workersMutex_);
    finishedWorkers_.clear();
  }
  library_.release();
}

bool WebSocketServer::sendText(int id, const std::string& text) {
  if (ClientConn* own = servedHere(id)) return sendFrame(*own, ws::kText, text.data(), text.size());
  auto conn = findClient(id);
  return conn && sendFrame(*conn, ws::kText, text.data(), text.size());
}

bool WebSocketServer::sendBinary(int id, const void* data, std::size_t size) {
  if (ClientConn* own = servedHere(id)) return sendFrame(*own, ws::kBinary, data, size);
  auto conn = findClient(id);
  return conn && sendFrame(*conn, ws::kBinary, data, size);
}

bool WebSocketServer::clientInfo(int id, ClientInfo& info) {
  auto conn = findClient(id);
  if (!conn) return false;
  info = {conn->address, conn->isLoopback, conn->hasOrigin, conn->origin, conn->tls != nullptr};
  return true;
}

void WebSocketServer::setTrusted(int id, bool trusted) {
  std::shared_ptr<ClientConn> conn;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    const auto it = clients_.find(id);
    conn = it == clients_.end() ? nullptr : it->second.lock();
    if (!conn || conn->trusted == trusted) return;
    conn->trusted = trusted;
    conn->deadlineNs = trusted ? 0 : deadlineAfter(options_.untrustedIdleTimeout);
  }
  if (trusted) {
    std::lock_guard<std::mutex> lock(placesMutex_);
    conn->everTrusted = true;
    if (conn->holdsPlace) {
      placeHolders_.erase(conn->id);
      if (--placesBySource_[conn->source] == 0) placesBySource_.erase(conn->source);
      conn->holdsPlace = false;
    }
  }
}

bool WebSocketServer::takePlace(ClientConn& conn, const std::string& source) {
  std::lock_guard<std::mutex> lock(placesMutex_);
  if (conn.everTrusted || conn.holdsPlace) return true;
  const auto mine = placesBySource_.find(source);
  if (mine != placesBySource_.end() && mine->second >= options_.maxUntrustedPerSource)
    return false;
  if (static_cast<int>(placeHolders_.size()) >= options_.maxUntrusted) {
    // Room is made by the connection heard from least recently: a flood of idle or half-made
    // connections cannot keep a newcomer (a tablet about to say its token) out.
    ClientConn* quietest = nullptr;
    for (const auto& [id, holder] : placeHolders_)
      if (!quietest || holder->lastHeardNs < quietest->lastHeardNs) quietest = holder;
    if (!quietest) return false;  // no places at all
    placeHolders_.erase(quietest->id);
    if (--placesBySource_[quietest->source] == 0) placesBySource_.erase(quietest->source);
    quietest->holdsPlace = false;
    quietest->sock.shutdownBoth();  // its thread's read fails, and it ends the connection
  }
  conn.source = source;
  conn.holdsPlace = true;
  placeHolders_[conn.id] = &conn;
  ++placesBySource_[source];
  return true;
}

void WebSocketServer::releasePlace(ClientConn& conn) {
  std::lock_guard<std::mutex> lock(placesMutex_);
  if (!conn.holdsPlace) return;
  placeHolders_.erase(conn.id);
  if (--placesBySource_[conn.source] == 0) placesBySource_.erase(conn.source);
  conn.holdsPlace = false;
}

void WebSocketServer::closeClient(int id, std::uint16_t code, const std::string& reason) {
  auto conn = findClient(id);
  if (!conn) return;
  std::string payload;
  if (code != 0) {
    const auto status = ws::closePayload(code);
    payload.assign(status.begin(), status.end());
    payload += reason.substr(0, 123);  // a control frame holds at most 125 bytes
  }
  sendFrame(*conn, ws::kClose, payload.data(), payload.size());
  conn->open = false;
}

void WebSocketServer::setContext(int id, std::shared_ptr<void> context) {
  if (ClientConn* own = servedHere(id)) own->context = std::move(context);
}

void* WebSocketServer::contextHere(int id) const {
  const ClientConn* own = servedHere(id);
  return own ? own->context.get() : nullptr;
}

thread_local WebSocketServer::Serving WebSocketServer::serving_;

WebSocketServer::ClientConn* WebSocketServer::servedHere(int id) const {
  // The client thread holds its connection while it runs, so the pointer is valid here.
  const Serving& serving = serving_;
  return serving.server == this && serving.conn->id == id ? serving.conn : nullptr;
}

std::shared_ptr<WebSocketServer::ClientConn> WebSocketServer::findClient(int id) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.lock();
}

bool WebSocketServer::sendFrame(ClientConn& conn, std::uint8_t opcode, const void* data,
                                std::size_t length) {
  if (!conn.open) return false;
  std::array<std::uint8_t, 10> header;
  std::size_t headerSize = ws::encodeFrameHeader(opcode, length, header);
  std::lock_guard<std::mutex> lock(conn.sendMutex);
  // Checked again under the lock: a frame queued behind a close frame is not sent after it.
  if (!conn.open) return false;
  // Each piece's start tells the watchdog that the peer still takes bytes.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = std::min(length, kSendPiece);
  conn.sendingSinceNs = nowNs();
  bool sent = write(conn, header.data(), headerSize, bytes, done);
  while (sent && done < length) {
    const std::size_t piece = std::min(length - done, kSendPiece);
    conn.sendingSinceNs = nowNs();
    sent = write(conn, bytes + done, piece);
    done += piece;
  }
  conn.sendingSinceNs = 0;
  if (sent) return true;
  // A peer that takes nothing for kSendTimeout, or a broken connection: nothing more is sent,
  // and the client thread's read fails, so that it ends the connection.
  conn.open = false;
  conn.sock.shutdownBoth();
  return false;
}

bool WebSocketServer::write(ClientConn& conn, const void* head, std::size_t headSize,
                            const void* body, std::size_t bodySize) {
  if (!conn.tls) return conn.sock.send(head, headSize, body, bodySize);
  {
    std::lock_guard<std::mutex> lock(conn.tlsMutex);
    // What the reading side made goes first: the peer must read records in the order made.
    conn.wire.append(conn.tlsOutput);
    conn.tlsOutput.clear();
    if (!conn.tls->seal(head, headSize, body, bodySize, conn.wire)) {
      conn.wire.clear();
      return false;
    }
  }
  const bool sent = conn.sock.send(conn.wire.data(), conn.wire.size());
  conn.wire.clear();
  return sent;
}

bool WebSocketServer::flushTlsOutput(ClientConn& conn) {
  std::lock_guard<std::mutex> sendLock(conn.sendMutex);
  {
    std::lock_guard<std::mutex> lock(conn.tlsMutex);
    conn.wire.append(conn.tlsOutput);
    conn.tlsOutput.clear();
  }
  if (conn.wire.empty()) return true;  // a sender took it out in the meantime
  const bool sent = conn.sock.send(conn.wire.data(), conn.wire.size());
  conn.wire.clear();
  return sent;
}

long WebSocketServer::readPlain(ClientConn& conn, void* buffer, std::size_t size) {
  for (;;) {
    if (conn.plainAt < conn.plain.size()) {
      const std::size_t count = std::min(size, conn.plain.size() - conn.plainAt);
      std::memcpy(buffer, conn.plain.data() + conn.plainAt, count);
      conn.plainAt += count;
      return static_cast<long>(count);
    }
    if (!conn.tls) return conn.sock.receive(buffer, size);
    std::array<char, kReadPiece> raw;
    const long got = conn.sock.receive(raw.data(), raw.size());
    if (got <= 0) return got;
    TlsSession::State state;
    bool output = false;
    // Records open straight into the reader's buffer; what does not fit waits in conn.plain.
    conn.plain.clear();
    conn.plainAt = 0;
    PlainOut plain(buffer, size, conn.plain);
    {
      std::lock_guard<std::mutex> lock(conn.tlsMutex);
      state = conn.tls->receive(raw.data(), static_cast<std::size_t>(got), plain,
                                conn.tlsOutput);
      output = !conn.tlsOutput.empty();
    }
    // The handshake's answer, or an alert before the end.
    if (output && !flushTlsOutput(conn)) return -1;
    if (plain.inRoom() > 0) return static_cast<long>(plain.inRoom());
    if (conn.plain.empty() && state == TlsSession::State::closed) return 0;
    if (conn.plain.empty() && state == TlsSession::State::failed) return -1;
  }
}

bool WebSocketServer::firstLook(ClientConn& conn) {
  if (!tls_) return true;
  conn.plain.resize(kReadPiece);
  const long got = conn.sock.receive(conn.plain.data(), conn.plain.size());
  if (got <= 0) return false;
  conn.plain.resize(static_cast<std::size_t>(got));
  conn.plainAt = 0;
  constexpr char kTlsHandshakeRecord = 0x16;
  if (conn.plain.front() != kTlsHandshakeRecord) return true;  // plain HTTP or WebSocket
  conn.tls = tls_->newSession();
  if (!conn.tls) return false;
  // The bytes read are the start of the client's hello: they go through the session.
  std::string hello;
  hello.swap(conn.plain);
  TlsSession::State state;
  {
    std::lock_guard<std::mutex> lock(conn.tlsMutex);
    state = conn.tls->receive(hello.data(), hello.size(), conn.plain, conn.tlsOutput);
  }
  const bool sent = flushTlsOutput(conn);
  return sent && state != TlsSession::State::failed && state != TlsSession::State::closed;
}

void WebSocketServer::acceptLoop() {
  while (running_) {
    std::string address;
    Socket socket = listener_.accept(address);
    if (!socket.valid()) {
      // Interrupted, or out of descriptors or memory: wait a little instead of spinning.
      std::unique_lock<std::mutex> lock(stopMutex_);
      stopping_.wait_for(lock, options_.acceptRetryDelay, [&] { return !running_; });
      continue;
    }
    reapFinishedWorkers();
    const int id = nextId.fetch_add(1);
    std::shared_ptr<ClientConn> conn;
    try {
      conn = std::make_shared<ClientConn>(std::move(socket), id, address);
      conn->deadlineNs = deadlineAfter(options_.handshakeTimeout);
      // A connection from the network takes its untrusted place now (or is closed with its
      // last reference, here); one from this PC after its handshake, in case it is trusted.
      if (!conn->isLoopback && !takePlace(*conn, address)) continue;
      std::lock_guard<std::mutex> lock(workersMutex_);
      Worker& worker = workers_[id];
      worker.conn = conn;
      try {
        worker.thread = std::thread(&WebSocketServer::clientLoop, this, conn);
      } catch (const std::system_error&) {
        // No thread to be had: the connection is dropped (its socket closed with its last
        // reference) before its handshake, like one that fails it.
        workers_.erase(id);
        releasePlace(*conn);
      }
    } catch (const std::bad_alloc&) {
      // The connection is dropped; the server keeps accepting.
      if (conn) releasePlace(*conn);
    }
  }
}

void WebSocketServer::watchdogLoop() {
  std::unique_lock<std::mutex> stopLock(stopMutex_);
  while (!stopping_.wait_for(stopLock, kWatchdogPeriod, [&] { return !running_.load(); })) {
    stopLock.unlock();
    const std::int64_t now = nowNs();
    constexpr std::int64_t sendTimeoutNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kSendTimeout).count();
    {
      std::lock_guard<std::mutex> lock(workersMutex_);
      for (auto& entry : workers_) {
        const std::shared_ptr<ClientConn> conn = entry.second.conn.lock();
        if (!conn) continue;
        std::int64_t deadline = conn->deadlineNs;
        if (deadline != 0 && now > deadline &&
            conn->deadlineNs.compare_exchange_strong(deadline, 0))
          conn->sock.shutdownBoth();  // its thread's read fails, and it ends the connection
        // A send blocked that long fails, and the sender ends the connection.
        const std::int64_t sending = conn->sendingSinceNs;
        if (sending != 0 && now - sending > sendTimeoutNs) conn->sock.shutdownBoth();
      }
    }
    stopLock.lock();
  }
}

void WebSocketServer::reapFinishedWorkers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(workersMutex_);
    for (int id : finishedWorkers_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      ended.push_back(std::move(it->second.thread));
      workers_.erase(it);
    }
    finishedWorkers_.clear();
  }
  // Each of these has finished its work and is only returning.
  for (auto& thread : ended) thread.join();
}

bool WebSocketServer::handshake(ClientConn& conn, std::string& pending) {
  if (!firstLook(conn)) return false;
  ReadingSource source([&](void* buffer, std::size_t size) { return readPlain(conn, buffer, size); });
  std::string request;
  if (!ws::readRequest(source, request)) return false;
  // Heard now, before the answer goes out: a client that reads the answer and acts at once
  // must not look quieter than a stranger that has said nothing since.
  conn.lastHeardNs = nowNs();
  const ws::HandshakeAnswer answer = ws::answerHandshake(request, options_.httpHeaders, onHttp);
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(conn.sendMutex);
    sent = write(conn, answer.bytes.data(), answer.bytes.size());
  }
  if (answer.then == ws::HandshakeAnswer::Then::linger && sent) linger(conn);
  if (answer.then != ws::HandshakeAnswer::Then::upgrade || !sent) return false;
  conn.hasOrigin = answer.request.hasOrigin;
  conn.origin = answer.request.origin;
  // What the client sent right after its request is the start of its first frame.
  pending = request.substr(request.find("\r\n\r\n") + 4);
  conn.deadlineNs = deadlineAfter(options_.untrustedIdleTimeout);
  return true;
}

void WebSocketServer::clientLoop(std::shared_ptr<ClientConn> conn) {
  bool registered = false;
  try {
    std::string pending;
    if (handshake(*conn, pending)) {
      {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        clients_[conn->id] = conn;
        registered = true;
      }
      serving_ = {this, conn.get()};
      if (onOpen) onOpen(conn->id);
      // A connection from this PC that its owner does not trust takes a place like any other;
      // web pages in the PC's browser share a source of their own.
      const bool served =
          conn->trusted || !conn->isLoopback ||
          takePlace(*conn, conn->address + (conn->hasOrigin ? " (web page)" : ""));
      if (served) readMessages(*conn, pending);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Connection %d: %s; closed\n", conn->id, printable(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "Connection %d: an unknown error; closed\n", conn->id);
  }
  endConnection(*conn, registered);
  std::lock_guard<std::mutex> lock(workersMutex_);
  finishedWorkers_.push_back(conn->id);
}

void WebSocketServer::readMessages(ClientConn& conn, const std::string& pending) {
  ReadingSource source([&](void* buffer, std::size_t size) { return readPlain(conn, buffer, size); });
  ws::MessageReader reader(source, pending);
  while (conn.open && running_) {
    const MessageLimits& limits = conn.trusted ? options_.trusted : options_.untrusted;
    const ws::MessageReader::Event event = reader.next({limits.text, limits.binary});
    if (event == ws::MessageReader::Event::ended) return;
    if (event == ws::MessageReader::Event::tooBig) {
      closeWithStatus(conn, ws::kCloseTooBig);
      return;
    }
    if (!conn.trusted) {
      conn.deadlineNs = deadlineAfter(options_.untrustedIdleTimeout);
      conn.lastHeardNs = nowNs();
    }
    ws::Payload& message = reader.message();
    switch (event) {
      case ws::MessageReader::Event::text:
        if (onText) onText(conn.id, std::string(message.begin(), message.end()));
        break;
      case ws::MessageReader::Event::binary:
        if (onBinary) onBinary(conn.id, std::span<unsigned char>(message.data(), message.size()));
        break;
      case ws::MessageReader::Event::ping:
        sendFrame(conn, ws::kPong, message.data(), message.size());
        break;
      case ws::MessageReader::Event::close:
        conn.peerCloseCode = message.size() >= 2 ? message[0] << 8 | message[1] : 1005;
        // The answer carries the client's status code, when it gave one.
        sendFrame(conn, ws::kClose, message.data(), std::min<std::size_t>(message.size(), 2));
        return;
      default:
        break;
    }
  }
}

void WebSocketServer::closeWithStatus(ClientConn& conn, std::uint16_t code) {
  const auto payload = ws::closePayload(code);
  if (sendFrame(conn, ws::kClose, payload.data(), payload.size())) linger(conn);
}

void WebSocketServer::linger(ClientConn& conn) {
  // The peer may still be sending (the rest of a message refused, a request's body): what it
  // sends is read and dropped for a while, since closing with unread bytes would reset the
  // connection, and a reset can destroy the last answer before the peer reads it.
  conn.sock.shutdownSend();
  conn.deadlineNs = deadlineAfter(kLingerAfterClose);
  std::array<char, 16384> sink;
  while (conn.sock.receive(sink.data(), sink.size()) > 0) {
  }
}

void WebSocketServer::endConnection(ClientConn& conn, bool registered) {
  serving_ = {};
  conn.open.exchange(false);
  conn.sock.shutdownBoth();
  if (registered) {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.erase(conn.id);
  }
  releasePlace(conn);
  if (registered && onClose) onClose(conn.id, conn.peerCloseCode);
  conn.context.reset();  // the owner's object goes on this thread, after its last callback
}

}  // namespace brellow
