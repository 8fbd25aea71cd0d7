#pragma once
// The reference peer of the WebSocket benchmark: an echo server on Boost.Beast with the same
// threading as ours (an accept thread, one blocking thread per connection), TCP_NODELAY and
// unfragmented replies.

#include <memory>
#include <string>

namespace brellow::bench {

class BeastEchoServer {
 public:
  BeastEchoServer();
  ~BeastEchoServer();  // stop()
  BeastEchoServer(const BeastEchoServer&) = delete;
  BeastEchoServer& operator=(const BeastEchoServer&) = delete;

  // Listens on 127.0.0.1 on a free port. false with `error` set when that fails.
  bool start(std::string& error);
  unsigned short port() const;

  // Stops accepting and waits for every session to end; call once the clients have closed.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellow::bench
