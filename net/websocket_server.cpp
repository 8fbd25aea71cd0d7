#include "net/websocket_server.h"

#include <array>
#include <system_error>
#include <utility>

#include "net/websocket_protocol.h"

namespace brellow {

namespace {

// Client ids for the whole process: 1, 2, ... in accept order, never reused.
std::atomic<int> nextId{1};

constexpr int kListenBacklog = 8;

// A client thread keeps a payload buffer of up to this many bytes (1 MiB) between frames, so
// that steady streams of audio blocks are read without allocating; a larger one is released
// after its message.
constexpr std::size_t kKeptPayloadBytes = 1 << 20;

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
// and stop() (for one shutdown). The socket is closed by the destructor, so its handle can
// never be reused for another connection while any of them may still touch it; the client
// thread shuts it down when the connection ends, which is what the peer sees.
struct WebSocketServer::ClientConn {
  ClientConn(Socket socket, int clientId, std::string peer)
      : sock(std::move(socket)),
        id(clientId),
        address(std::move(peer)),
        isLoopback(address == "127.0.0.1" || address == "::1") {}

  Socket sock;
  const int id;
  const std::string address;
  const bool isLoopback;
  std::mutex sendMutex;          // held while one frame (header and payload) is written
  std::atomic<bool> open{true};  // cleared when the connection ends or closeClient() ran
};

WebSocketServer::WebSocketServer() = default;

WebSocketServer::~WebSocketServer() { stop(); }

bool WebSocketServer::start(unsigned short port, std::string& error) {
  if (acceptThread_.joinable()) {
    error = "server already running";
    return false;
  }
  if (!library_.start(error)) return false;
  ListenError failure = ListenError::none;
  if (!listener_.open(port, kListenBacklog, failure)) {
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
  return true;
}

void WebSocketServer::stop() {
  if (!acceptThread_.joinable()) return;
  running_ = false;
  listener_.interrupt();
  acceptThread_.join();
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
  auto conn = findClient(id);
  return conn && sendFrame(*conn, ws::kText, text.data(), text.size());
}

bool WebSocketServer::sendBinary(int id, const void* data, std::size_t size) {
  auto conn = findClient(id);
  return conn && sendFrame(*conn, ws::kBinary, data, size);
}

bool WebSocketServer::clientInfo(int id, std::string& address, bool& isLoopback) {
  auto conn = findClient(id);
  if (!conn) return false;
  address = conn->address;
  isLoopback = conn->isLoopback;
  return true;
}

void WebSocketServer::closeClient(int id) {
  auto conn = findClient(id);
  if (!conn) return;
  sendFrame(*conn, ws::kClose, nullptr, 0);
  conn->open = false;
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
  if (conn.sock.send(header.data(), headerSize, data, length)) return true;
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
    if (!socket.valid()) continue;  // failed or interrupted: the loop condition decides
    reapFinishedWorkers();
    const int id = nextId.fetch_add(1);
    socket.setSendTimeout(kSendTimeout);
    auto conn = std::make_shared<ClientConn>(std::move(socket), id, address);
    std::lock_guard<std::mutex> lock(workersMutex_);
    Worker& worker = workers_[id];
    worker.conn = conn;
    try {
      worker.thread = std::thread(&WebSocketServer::clientLoop, this, std::move(conn));
    } catch (const std::system_error&) {
      // No thread to be had: the connection is dropped (its socket closed with its last
      // reference) before its handshake, like one that fails it.
      workers_.erase(id);
    }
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

void WebSocketServer::clientLoop(std::shared_ptr<ClientConn> conn) {
  SocketSource source(conn->sock);
  bool registered = false;
  {
    std::string request;
    if (ws::readRequest(source, request)) {
      ws::HandshakeRequest handshake = ws::parseHandshake(request);
      if (!handshake.accepted) {
        conn->sock.send(ws::kBadRequestResponse.data(), ws::kBadRequestResponse.size());
      } else {
        std::string response = ws::switchingProtocolsResponse(handshake.key);
        if (conn->sock.send(response.data(), response.size())) {
          std::lock_guard<std::mutex> lock(clientsMutex_);
          clients_[conn->id] = conn;
          registered = true;
        }
      }
    }
  }

  if (registered) {
    // Bytes after the request's blank line were part of the request reads and are dropped;
    // frames are read afresh from the socket.
    ws::FrameReader reader(source);
    ws::MessageAssembler assembler;
    ws::FrameHeader header;
    std::vector<std::uint8_t> payload;
    bool closing = false;
    while (!closing && conn->open && running_) {
      if (reader.next(header, payload) != ws::FrameReader::Result::frame) break;
      switch (assembler.onFrame(header.fin, header.opcode, payload)) {
        case ws::MessageAssembler::Action::text:
          if (onText) onText(conn->id, std::string(payload.begin(), payload.end()));
          break;
        case ws::MessageAssembler::Action::binary:
          if (onBinary) onBinary(conn->id, payload);
          break;
        case ws::MessageAssembler::Action::pong:
          sendFrame(*conn, ws::kPong, payload.data(), payload.size());
          break;
        case ws::MessageAssembler::Action::close:
          sendFrame(*conn, ws::kClose, nullptr, 0);
          closing = true;
          break;
        case ws::MessageAssembler::Action::none:
          break;
      }
      if (payload.capacity() > kKeptPayloadBytes) std::vector<std::uint8_t>().swap(payload);
    }
  }

  endConnection(*conn, registered);
  std::lock_guard<std::mutex> lock(workersMutex_);
  finishedWorkers_.push_back(conn->id);
}

void WebSocketServer::endConnection(ClientConn& conn, bool registered) {
  conn.open.exchange(false);
  conn.sock.shutdownBoth();
  if (!registered) return;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.erase(conn.id);
  }
  if (onClose) onClose(conn.id);
}

}  // namespace brellow
