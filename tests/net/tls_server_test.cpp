// The server over TLS: a connection that opens with a handshake is served over TLS on the same
// port as plain ones, and its records keep their order while its own thread and another one
// send at once. The client is the system's own TLS client, moved over a real socket by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "net/websocket_server.h"
#include "tests/support/raw_client.h"
#include "tests/tls/tls_test_client.h"
#include "tls/certificates.h"

using namespace brellow;
using namespace brellow::test;

namespace {

// `prefix` and the number `i` ("t12").
std::string numbered(char prefix, int i) {
  std::string text(1, prefix);
  text += std::to_string(i);
  return text;
}

// A WebSocket client over TLS on a raw socket: the handshake, sealed frames out, frames in.
class TlsRawClient {
 public:
  TlsRawClient(unsigned short port, const std::string& authorityPem) : raw_(port) {
    tls_ = TlsTestClient::create(authorityPem, "127.0.0.1");
    if (!tls_) return;
    raw_.send(tls_->hello());
    while (state_ == TlsTestClient::State::handshaking && feed()) {
    }
  }

  bool open() const { return state_ == TlsTestClient::State::open; }

  bool send(const std::string& plain) {
    std::string records;
    return tls_->seal(plain, records) && raw_.send(records);
  }

  // The next `count` plaintext bytes; fewer when the connection ends first.
  std::string read(std::size_t count) {
    while (plain_.size() < count && feed()) {
    }
    std::string out = plain_.substr(0, count);
    plain_.erase(0, out.size());
    return out;
  }

  // The payload of the next (short, unmasked) server frame.
  std::string readFrame() {
    const std::string head = read(2);
    if (head.size() < 2) return {};
    return read(static_cast<unsigned char>(head[1]) & 0x7F);
  }

 private:
  // Reads what the socket has and hands it to the TLS client. False when the connection ended.
  bool feed() {
    char buffer[16384];
    const long got = raw_.socket().receive(buffer, sizeof buffer);
    if (got <= 0) return false;
    std::string back;
    state_ = tls_->receive(std::string(buffer, static_cast<std::size_t>(got)), plain_, back);
    if (!back.empty()) raw_.send(back);
    return state_ != TlsTestClient::State::failed;
  }

  RawClient raw_;
  std::unique_ptr<TlsTestClient> tls_;
  TlsTestClient::State state_ = TlsTestClient::State::handshaking;
  std::string plain_;
};

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string gap = serverHandshakeGap(); !gap.empty()) GTEST_SKIP() << gap;
    std::string error;
    PemPair server;
    ASSERT_TRUE(makeAuthority("Test authority", 30, authority, error)) << error;
    ASSERT_TRUE(makeServerCertificate(authority, {{"localhost"}, {"127.0.0.1"}}, 30, server,
                                      error))
        << error;
    std::shared_ptr<TlsServerConfig> config =
        TlsServerConfig::fromPem(server.certificate, server.key, error);
    ASSERT_NE(config, nullptr) << error;
    ASSERT_TRUE(library.start(error)) << error;
    websockets.setTls(config);
    // Every message comes back from the connection's own thread; the first names the client.
    websockets.onText = [this](int id, const std::string& text) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (firstId == 0) firstId = id;
      }
      named.notify_all();
      websockets.sendText(id, text);
    };
    ASSERT_TRUE(websockets.start(0, error)) << error;
  }

  void TearDown() override { websockets.stop(); }

  int waitForFirstId() {
    std::unique_lock<std::mutex> lock(mutex);
    named.wait_for(lock, std::chrono::seconds(60), [&] { return firstId != 0; });
    return firstId;
  }

  PemPair authority;
  SocketLibrary library;
  WebSocketServer websockets;
  std::mutex mutex;
  std::condition_variable named;
  int firstId = 0;
};

TEST_F(TlsServerTest, SecureAndPlainClientsShareThePortAndSecureRecordsKeepTheirOrder) {
  TlsRawClient secure(websockets.port(), authority.certificate);
  ASSERT_TRUE(secure.open());
  ASSERT_TRUE(secure.send(upgradeRequest()));
  ASSERT_EQ(secure.read(kSwitching.size()), kSwitching);
  ClientInfo info;
  ASSERT_TRUE(secure.send(clientFrame(true, 1, "hello")));
  const int id = waitForFirstId();
  ASSERT_TRUE(websockets.clientInfo(id, info));
  EXPECT_TRUE(info.secure);
  EXPECT_EQ(secure.readFrame(), "hello");

  // A plain client on the same port at the same time.
  RawClient plain(websockets.port());
  plain.handshake();
  plain.send(clientFrame(true, 1, "plain"));
  int opcode = 0;
  EXPECT_EQ(plain.readFrame(opcode), "plain");

  // Another thread sends while the connection's own thread echoes: each sender's messages
  // arrive whole and in their order.
  constexpr int kEach = 300;
  std::jthread other([&] {
    for (int i = 0; i < kEach; ++i) websockets.sendText(id, numbered('t', i));
  });
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(secure.send(clientFrame(true, 1, numbered('c', i))));
  int nextT = 0;
  int nextC = 0;
  while (nextT < kEach || nextC < kEach) {
    const std::string message = secure.readFrame();
    ASSERT_FALSE(message.empty()) << "after t" << nextT << " and c" << nextC;
    int& next = message[0] == 't' ? nextT : nextC;
    ASSERT_EQ(message, numbered(message[0], next));
    ++next;
  }
  other.join();
}

}  // namespace
