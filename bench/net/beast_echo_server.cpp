/*
 * Echoes WebSocket messages over loopback. start() binds the acceptor, queues the first accept and
 * runs the io_context on its own thread; each accepted connection then gets a blocking session()
 * thread kept in Impl::sessions. stop() ends the accept loop first and then joins the sessions, so
 * it returns once the clients have gone.
 */
#include "bench/net/beast_echo_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace brellow::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One connection: echoes every message with the same kind until the peer closes or fails.
void session(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.auto_fragment(false);
  ws.read_message_max(0);
  ws.accept(ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) return;
    ws.binary(ws.got_binary());
    ws.write(buffer.data(), ec);
    if (ec) return;
    // read() appends to the buffer, so without this the next reply would repeat the earlier
    // messages.
    buffer.consume(buffer.size());
  }
}

}  // namespace

// The acceptor runs asynchronously on one thread so that stop() can cancel it; the sessions
// are plain blocking threads.
struct BeastEchoServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread acceptThread;
  std::mutex mutex;
  std::vector<std::thread> sessions;

  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // cancelled by stop()
      {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.emplace_back(session, std::move(socket));
      }
      acceptNext();
    });
  }
};

BeastEchoServer::BeastEchoServer() : impl_(std::make_unique<Impl>()) {}

BeastEchoServer::~BeastEchoServer() { stop(); }

bool BeastEchoServer::start(std::string& error) {
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "Beast echo server: " + ec.message();
    return false;
  }
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  // Queued before the thread starts, as run() returns at once when there is no work.
  impl_->acceptNext();
  impl_->acceptThread = std::thread([this] { impl_->ioc.run(); });
  return true;
}

unsigned short BeastEchoServer::port() const { return impl_->port; }

void BeastEchoServer::stop() {
  if (!impl_->acceptThread.joinable()) return;
  // Closing is posted so that it happens on the accept thread, which also uses the acceptor; the
  // cancelled accept queues no other, and run() returns.
  asio::post(impl_->ioc, [this] { impl_->acceptor.close(); });
  impl_->acceptThread.join();
  // No lock is needed here: the accept thread, which adds the sessions, has ended.
  for (auto& t : impl_->sessions) t.join();
  impl_->sessions.clear();
}

}  // namespace brellow::bench
