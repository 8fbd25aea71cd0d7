#include "net/websocket_server.h"

#include <algorithm>
#include <array>
#include <cstdio>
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

// A client thread keeps a payload buffer of up to this many bytes (1 MiB) between frames, so
// that steady streams of audio blocks are read without allocating; a larger one is released
// after its message.
constexpr std::size_t kKeptPayloadBytes = 1 << 20;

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

class SocketSource : public ws::ByteSource {
 public:
  explicit SocketSource(const Socket& socket) : socket_(socket) {}
  long read(void* buffer, std::size_t size) override { return socket_.receive(buffer, size); }

 private:
  const Socket& socket_;
};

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
  std::atomic<bool> open{true};  // cleared when the connection ends or closeClient() ran
  // Counted in untrusted_ while false; changed only under clientsMutex_, once registered.
  std::atomic<bool> trusted{false};
  // When the watchdog shuts the connection down (steady clock, ns); 0: never.
  std::atomic<std::int64_t> deadlineNs{0};
  // When the piece being sent was handed to the socket (steady clock, ns); 0: no send.
  std::atomic<std::int64_t> sendingSinceNs{0};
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
  info = {conn->address, conn->isLoopback, conn->hasOrigin, conn->origin};
  return true;
}

void WebSocketServer::setTrusted(int id, bool trusted) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  const auto it = clients_.find(id);
  const std::shared_ptr<ClientConn> conn = it == clients_.end() ? nullptr : it->second.lock();
  if (!conn || conn->trusted == trusted) return;
  conn->trusted = trusted;
  conn->deadlineNs = trusted ? 0 : deadlineAfter(options_.untrustedIdleTimeout);
  untrusted_ += trusted ? -1 : 1;
}

void WebSocketServer::closeClient(int id) {
  auto conn = findClient(id);
  if (!conn) return;
  sendFrame(*conn, ws::kClose, nullptr, 0);
  conn->open = false;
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
  bool sent = conn.sock.send(header.data(), headerSize, bytes, done);
  while (sent && done < length) {
    const std::size_t piece = std::min(length - done, kSendPiece);
    conn.sendingSinceNs = nowNs();
    sent = conn.sock.send(bytes + done, piece);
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
    // Strangers may not hold more than maxUntrusted connections: one more is closed at once.
    // Connections from this PC are counted like any other but held to the limit only after
    // their handshake, when onOpen has had its say on trusting them.
    if (!loopbackAddress(address) && untrusted_.load() >= options_.maxUntrusted) continue;
    try {
      auto conn = std::make_shared<ClientConn>(std::move(socket), id, address);
      conn->deadlineNs = deadlineAfter(options_.handshakeTimeout);
      std::lock_guard<std::mutex> lock(workersMutex_);
      Worker& worker = workers_[id];
      worker.conn = conn;
      ++untrusted_;
      try {
        worker.thread = std::thread(&WebSocketServer::clientLoop, this, std::move(conn));
      } catch (const std::system_error&) {
        // No thread to be had: the connection is dropped (its socket closed with its last
        // reference) before its handshake, like one that fails it.
        --untrusted_;
        workers_.erase(id);
      }
    } catch (const std::bad_alloc&) {
      // The connection is dropped; the server keeps accepting.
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
  SocketSource source(conn.sock);
  std::string request;
  if (!ws::readRequest(source, request)) return false;
  const ws::HandshakeRequest parsed = ws::parseHandshake(request);
  switch (parsed.verdict) {
    case ws::HandshakeRequest::Verdict::upgrade:
      break;
    case ws::HandshakeRequest::Verdict::badVersion:
      conn.sock.send(ws::kUpgradeRequiredResponse.data(), ws::kUpgradeRequiredResponse.size());
      return false;
    case ws::HandshakeRequest::Verdict::plainHttp:
      if (onHttp) {
        ws::HttpResponse response;
        if (request.find("\r\n\r\n") + 4 > ws::kMaxHttpHeadBytes)
          response.status = 431;
        else
          response = onHttp(parsed.http);
        const std::string answer = ws::serialiseHttpResponse(response);
        if (conn.sock.send(answer.data(), answer.size())) linger(conn);
        return false;
      }
      conn.sock.send(ws::kBadRequestResponse.data(), ws::kBadRequestResponse.size());
      return false;
    default:
      conn.sock.send(ws::kBadRequestResponse.data(), ws::kBadRequestResponse.size());
      return false;
  }
  const std::string response = ws::switchingProtocolsResponse(parsed.key);
  if (!conn.sock.send(response.data(), response.size())) return false;
  conn.hasOrigin = parsed.hasOrigin;
  conn.origin = parsed.origin;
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
      // A connection from this PC got past the count at accept, in case its owner trusts it;
      // one that stays untrusted counts like any other.
      if (conn->trusted || untrusted_.load() <= options_.maxUntrusted) readMessages(*conn, pending);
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
  SocketSource source(conn.sock);
  ws::FrameReader reader(source, pending);
  ws::MessageAssembler assembler;
  ws::FrameHeader header;
  ws::Payload payload;
  while (conn.open && running_) {
    ws::FrameReader::Result result = reader.readHeader(header);
    if (result == ws::FrameReader::Result::ended) return;
    // The limit counts the whole message: the fragments before this one too.
    const MessageLimits& limits = conn.trusted ? options_.trusted : options_.untrusted;
    const std::uint64_t limit =
        assembler.messageOpcode(header.opcode) == ws::kBinary ? limits.binary : limits.text;
    if (result == ws::FrameReader::Result::tooLong ||
        header.length + assembler.assembledBytes(header.opcode) > limit) {
      closeWithStatus(conn, ws::kCloseTooBig);
      return;
    }
    if (reader.readPayload(header, payload) != ws::FrameReader::Result::frame) return;
    if (!conn.trusted) conn.deadlineNs = deadlineAfter(options_.untrustedIdleTimeout);
    switch (assembler.onFrame(header.fin, header.opcode, payload)) {
      case ws::MessageAssembler::Action::text:
        if (onText) onText(conn.id, std::string(payload.begin(), payload.end()));
        break;
      case ws::MessageAssembler::Action::binary:
        if (onBinary) onBinary(conn.id, std::span<unsigned char>(payload.data(), payload.size()));
        break;
      case ws::MessageAssembler::Action::pong:
        sendFrame(conn, ws::kPong, payload.data(), payload.size());
        break;
      case ws::MessageAssembler::Action::close:
        // The answer carries the client's status code, when it gave one.
        sendFrame(conn, ws::kClose, payload.data(), std::min<std::size_t>(payload.size(), 2));
        return;
      case ws::MessageAssembler::Action::none:
        break;
    }
    if (payload.capacity() > kKeptPayloadBytes) ws::Payload().swap(payload);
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
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    if (registered) clients_.erase(conn.id);
    if (!conn.trusted) --untrusted_;
  }
  if (registered && onClose) onClose(conn.id);
}

}  // namespace brellow
