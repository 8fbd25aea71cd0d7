// The WebSocket server on loopback sockets: an independent client (python3-websockets) for the
// normal paths, raw sockets for the exact bytes and for what a client library will not send,
// client ids and addresses, start errors, and stopping with clients connected, blocked or busy.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/websocket_protocol.h"
#include "net/websocket_server.h"
#include "tests/support/raw_client.h"

using brellow::Socket;
using brellow::WebSocketServer;

using namespace brellow::test;

namespace {

// Runs real servers on loopback and checks both ends: the bytes that a RawClient or the Python
// script receives, and the callbacks that an Owner records. ServerTest gives each test a new
// server with loosened limits; LimitsTest uses small limits and answers a message with its size.
// Callbacks run on the server's threads, so Owner guards its events with a mutex and tests wait on
// its condition variable. Many tests connect, learn the client's id from a first text message,
// act, and then stop the server before they count onClose events, because no callback may follow
// stop().
constexpr auto kPatience = std::chrono::seconds(60);  // a hang is a failure, never a pause

// What the server told its owner.
struct Event {
  enum Kind { text, binary, close } kind;
  int id;
  std::string data;  // the message (binary ones only up to 1 MiB)
  std::size_t size;  // the message's length in bytes
  // -1 marks events that are no closes, since 0 already means a connection that ended without a
  // close frame.
  int closeCode = -1;  // close: the code of the client's close frame, 0 for none
};

// The server's owner in these tests: records every callback and, when `echo` is set, sends
// each message straight back. Flags any callback that arrives after stop() returned.
class Owner {
 public:
  // The callbacks capture `this`, so the owner must stay where it is and outlive the last
  // callback. ServerTest ensures this by stopping the server in TearDown, before its members are
  // destroyed.
  explicit Owner(WebSocketServer& server) : server_(server) {
    server.onText = [this](int id, const std::string& text) {
      const bool echoing = echo;  // read before the event is seen and `echo` maybe changed
      // Recorded before the echo goes out, so whoever has received the echo will also find the
      // event.
      add({Event::text, id, text, text.size()});
      if (echoing) server_.sendText(id, text);
      std::function<void(int, const std::string&)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hook is copied under the lock and called without it. A hook may block for long, and
        // holding mutex_ meanwhile would block add() on other threads and every waitFor().
        hook = textHook_;
      }
      if (hook) hook(id, text);
    };
    server.onBinary = [this](int id, std::span<unsigned char> bytes) {
      const bool echoing = echo;
      std::string data;
      // Larger messages are recorded by length only; a 64 MiB payload would otherwise be copied
      // here and again by every call of events().
      if (bytes.size() <= (1u << 20)) data.assign(bytes.begin(), bytes.end());
      add({Event::binary, id, std::move(data), bytes.size()});
      if (echoing) server_.sendBinary(id, bytes);
    };
    server.onClose = [this](int id, int code) { add({Event::close, id, "", 0, code}); };
  }

  // Waits until `done` holds for the events so far; false after kPatience.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `done` runs with mutex_ held, so it must use the vector it is given; calling events() inside
    // it would lock the same mutex twice. The condition is tested before the first wait, so events
    // that came earlier count too.
    return changed_.wait_for(lock, kPatience, [&] { return done(events_); });
  }

  // The id of the client whose text message `text` arrived.
  int idOfText(const std::string& text) {
    // 0 can stand for "not found" because ids start at 1. If the same text came from several
    // clients, the last one wins, so tests give their clients different names.
    int id = 0;
    EXPECT_TRUE(waitFor([&](const std::vector<Event>& events) {
      for (const auto& e : events) {
        if (e.kind == Event::text && e.data == text) id = e.id;
      }
      return id != 0;
    })) << "no text message \""
        << text << "\"";
    return id;
  }

  bool waitForClose(int id) {
    return waitFor([&](const std::vector<Event>& events) { return closes(events, id) > 0; });
  }

  // Takes the events as an argument and does no locking, so it can be used inside a waitFor()
  // condition.
  static int closes(const std::vector<Event>& events, int id) {
    int count = 0;
    for (const auto& e : events) count += e.kind == Event::close && e.id == id;
    return count;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Call right after stop() returns.
  void markStopped() { stopped_ = true; }
  int lateCallbacks() const { return lateCallbacks_; }

  // Called after each text message is recorded, on the client's thread.
  void setTextHook(std::function<void(int, const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    textHook_ = std::move(hook);
  }

  // Atomic because a test switches it while client threads read it.
  std::atomic<bool> echo{true};

 private:
  void add(Event e) {
    // A late callback is counted as well as recorded, so TearDown can report it after the test
    // body has ended.
    if (stopped_) ++lateCallbacks_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so a waiting test does not wake up only to find the
    // mutex still held.
    changed_.notify_all();
  }

  WebSocketServer& server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(int, const std::string&)> textHook_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> lateCallbacks_{0};
};

// Counts the closes of all clients together, where Owner::closes looks at one id.
int closeCount(const std::vector<Event>& events) {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [](const Event& e) { return e.kind == Event::close; }));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library.start(error)) << error;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; port()
    // then tells which one it was.
    ASSERT_TRUE(server.start(0, error)) << error;
    port = server.port();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    // Several tests have already called stop() themselves, so a second call has to do no harm.
    stop();
    EXPECT_EQ(owner.lateCallbacks(), 0) << "callbacks arrived after stop() returned";
  }

  // The owner is marked only once server.stop() is back: callbacks during the stop are expected,
  // those after it are errors.
  void stop() {
    server.stop();
    owner.markStopped();
  }

  // A raw client past its handshake whose id the test knows (it sends one text message).
  std::unique_ptr<RawClient> connectRaw(const std::string& name, int& id,
                                        const std::string& localAddress = "") {
    auto client = std::make_unique<RawClient>(port, localAddress);
    client->handshake();
    // Switched off before the name is sent, so no echo lies in front of the bytes a test wants to
    // read. It stays off for all clients until a test turns it on again.
    owner.echo = false;
    client->send(clientFrame(true, 1, name));
    // Waiting for the text links this socket to its id and proves that the connection is being
    // served.
    id = owner.idOfText(name);
    return client;
  }

  // Every connection as free as a trusted one: these tests are about the protocol, the limits
  // have tests of their own.
  static brellow::ServerOptions permissive() {
    brellow::ServerOptions options;
    // The order of these two lines matters: the trusted text limit is raised first and the whole
    // set copied afterwards, or untrusted connections would keep the old text limit.
    options.trusted.text = options.trusted.binary;
    options.untrusted = options.trusted;
    return options;
  }

  // Declared first and therefore destroyed last, after the owner and the server.
  brellow::SocketLibrary library;  // keeps the test's own sockets usable after stop()
  WebSocketServer server{permissive()};
  Owner owner{server};
  unsigned short port = 0;
};

#ifndef _WIN32
// Runs the independent client script and returns its output.
std::string runClient(unsigned short port, const std::string& scenario, int& status) {
  // The script's error output is joined to its normal output, so a failed check prints the reason.
  std::string command = "/usr/bin/python3 " BRELLOW_NET_TEST_DIR "/ws_client.py " +
                        std::to_string(port) + " " + scenario + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    // Any value but 0 fails the caller's check, which then prints the returned text.
    status = -1;
    return "cannot run " + command;
  }
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose returns a wait status, not the bare exit code; 0 still means a normal end with exit
  // code 0.
  status = ::pclose(pipe);
  return out;
}

TEST_F(ServerTest, IndependentClientRoundTripsTextAndBinaryOfEverySize) {
  int status = 0;
  std::string out = runClient(port, "roundtrip", status);
  EXPECT_EQ(status, 0) << out;
  std::string expected;
  for (const char* kind : {"text", "binary"}) {
    // The edges of the three length forms, and a larger message of 3 MiB and 5 bytes. Two kinds of
    // six sizes make twelve expected lines.
    for (const char* size : {"0", "125", "126", "65535", "65536", "3145733"}) {
      expected += std::string(kind) + " " + size + " ok\n";
    }
  }
  EXPECT_EQ(out, expected);
}

TEST_F(ServerTest, IndependentClientFragmentsWithAPingBetweenArriveAsOneMessage) {
  int status = 0;
  std::string out = runClient(port, "fragments", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "pong between fragments\ntext abcdef\nbinary 000102ff\n");
  std::vector<Event> events = owner.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::text);
  EXPECT_EQ(events[0].data, "abcdef");
  EXPECT_EQ(events[1].kind, Event::binary);
  // The length is given because the payload begins with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(events[1].data, std::string("\x00\x01\x02\xff", 4));
}

TEST_F(ServerTest, IndependentClientPingsAndClosesCleanly) {
  int status = 0;
  std::string out = runClient(port, "ping", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "pong\n");

  // A second run of the script is a second connection, hence the two closes awaited below.
  out = runClient(port, "close", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "closed 1000\n") << "the close reply carries the client's status code";
  // Both connections end with an onClose.
  ASSERT_TRUE(
      owner.waitFor([](const std::vector<Event>& events) { return closeCount(events) == 2; }));
}
#endif

TEST_F(ServerTest, HandshakeAnswersByteForByte) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const std::string rest = "Sec-WebSocket-Key: " + kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const Case cases[] = {
      {"headers in another letter case",
       "GET / HTTP/1.1\r\nUPGRADE: WebSocket\r\nCONNECTION: upgrade\r\n" + rest, kSwitching},
      {"blanks around the key are trimmed",
       upgradeRequest("Sec-WebSocket-Key:\t \t" + kKey + " \t"), kSwitching},
      {"no space after a colon",
       "GET / HTTP/1.1\r\nUpgrade:websocket\r\nConnection:Upgrade\r\n" + rest, kSwitching},
      {"Connection and Upgrade as token lists",
       "GET / HTTP/1.1\r\nUpgrade: h2c, websocket\r\nConnection: keep-alive, Upgrade\r\n" + rest,
       kSwitching},
      {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       kBadRequest},
      {"no Connection: upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + rest, kBadRequest},
      {"another method", "POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + rest,
       kBadRequest},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + rest,
       kBadRequest},
      {"another protocol version",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
           "\r\nSec-WebSocket-Version: 8\r\n\r\n",
       std::string(brellow::ws::kUpgradeRequiredResponse)},
  };
  int upgraded = 0;
  for (const auto& c : cases) {
    // Each case needs a connection of its own: after an answer the old one is either closed or
    // speaks frames.
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    if (c.answer == kSwitching) {
      // An upgraded connection stays open, so only the answer is read. A refused one is read to
      // its end, which also proves that the server closes it.
      EXPECT_EQ(client.readAnswer(), c.answer) << c.name;
      ++upgraded;
    } else {
      EXPECT_EQ(client.readToEnd(), c.answer) << c.name << ": the answer and then closed";
    }
  }
  // After the stop no more callbacks come, so the count is final. Refused handshakes must not have
  // added an onClose.
  stop();
  EXPECT_EQ(closeCount(owner.events()), upgraded) << "one onClose per completed handshake";
}

TEST_F(ServerTest, RequestWithoutBlankLineWithin65536BytesIsDroppedUnanswered) {
  RawClient client(port);
  client.send(std::string(70000, 'x'));  // may fail part-way once the server gives up
  // The connection ends without even a 400, because 70000 bytes went by without a blank line.
  EXPECT_EQ(client.readToEnd(), "");
}

TEST_F(ServerTest, EveryConnectionTakesTheNextIdEvenWhenItsHandshakeFails) {
  int first = 0;
  auto a = connectRaw("first", first);
  // Other tests in the same process have used up ids, so the absolute value is checked only when
  // this test runs alone; the checks below compare with `first`.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(first, 1) << "ids start at 1 in a fresh process";
  }
  {
    RawClient refused(port);
    refused.send("not a request\r\n\r\n");
    EXPECT_EQ(refused.readToEnd(), kBadRequest);
  }
  int third = 0;
  auto c = connectRaw("third", third);
  // The refused connection in between took the id first + 1.
  EXPECT_EQ(third, first + 2);
  a->socket().shutdownBoth();
  // The end is awaited before the next client connects, so the id would be free by then if the
  // server reused ids.
  ASSERT_TRUE(owner.waitForClose(first));
  int fourth = 0;
  auto d = connectRaw("fourth", fourth);
  EXPECT_EQ(fourth, first + 3) << "an ended connection's id is not reused";
}

TEST_F(ServerTest, UnmaskedFramesAreTakenAndStrayContinuationsIgnored) {
  int id = 0;
  auto client = connectRaw("hello", id);
  // "after" is sent last, so once it has arrived the stray frames before it have been dealt with.
  client->send(clientFrame(true, 1, "plain", false) + clientFrame(true, 0, "stray") +
               clientFrame(false, 0, "stray") + clientFrame(true, 2, "after"));
  // The three events are the "hello" from connectRaw, "plain" and "after"; a stray frame taken as
  // a message would make a fourth.
  ASSERT_TRUE(owner.waitFor([](const std::vector<Event>& e) { return e.size() == 3; }));
  std::vector<Event> events = owner.events();
  EXPECT_EQ(events[1].kind, Event::text);
  EXPECT_EQ(events[1].data, "plain");
  EXPECT_EQ(events[2].kind, Event::binary);
  EXPECT_EQ(events[2].data, "after");
}

TEST_F(ServerTest, FrameOf64MiBIsReadAndOneByteLongerIsClosedWith1009) {
  int id = 0;
  auto client = connectRaw("hello", id);
  const std::uint64_t limit = 67108864;
  // Builds an unmasked binary header with a 64-bit length, so the 64 MiB payload can be sent as it
  // is, without masking it first.
  auto header = [](std::uint64_t length) {
    std::string h = "\x82\x7F";
    for (int i = 7; i >= 0; --i) h += static_cast<char>(length >> (8 * i));
    return h;
  };
  ASSERT_TRUE(client->send(header(limit) + std::string(limit, '\x5A')));
  ASSERT_TRUE(owner.waitFor([&](const std::vector<Event>& events) {
    // Event 0 is the "hello" from connectRaw.
    return events.size() == 2 && events[1].kind == Event::binary;
  }));
  EXPECT_EQ(owner.events()[1].size, limit);

  // Only the header is sent: the server must refuse on the announced length, without waiting for
  // payload.
  client->send(header(limit + 1));
  // 0x88 is FIN and the close opcode, 2 the payload length, and 0x03F1 the code 1009.
  EXPECT_EQ(client->readToEnd(), std::string("\x88\x02\x03\xF1", 4)) << "1009, then the end";
  EXPECT_TRUE(owner.waitForClose(id));
}

TEST_F(ServerTest, CloseFrameIsAnsweredWithItsStatusCodeAndOneOnClose) {
  int id = 0;
  auto client = connectRaw("hello", id);
  // 0x03E8 is 1000; the reply below has the same code, in a frame without a mask.
  client->send(clientFrame(true, 8, std::string("\x03\xE8", 2)));
  EXPECT_EQ(client->readToEnd(), std::string("\x88\x02\x03\xE8", 4));
  ASSERT_TRUE(owner.waitForClose(id));
  brellow::ClientInfo info;
  // After onClose the id is no longer known, so looking it up and sending to it both report false.
  EXPECT_FALSE(server.clientInfo(id, info));
  EXPECT_FALSE(server.sendText(id, "too late"));
  // Stopping must not report the finished client again, so the count is taken after it.
  stop();
  EXPECT_EQ(Owner::closes(owner.events(), id), 1);
}

TEST_F(ServerTest, PingIsAnsweredWithItsPayloadAndPongsAreIgnored) {
  int id = 0;
  auto client = connectRaw("hello", id);
  owner.echo = true;
  // The text goes last as a marker: a reply to the unasked pong would push the expected bytes out
  // of place.
  client->send(clientFrame(true, 10, "unasked") + clientFrame(true, 9, "ping!") +
               clientFrame(true, 1, "echo"));
  // The pong has 2 + 5 bytes and the echo 2 + 4. The literal is split before "echo" because 'e'
  // and 'c' are hex digits and would be read as part of \x04.
  EXPECT_EQ(client->read(7 + 6), std::string("\x8A\x05ping!\x81\x04"
                                             "echo",
                                             13));
}

TEST_F(ServerTest, ServerFramesUseTheShortestLengthForm) {
  int id = 0;
  auto client = connectRaw("hello", id);
  struct Case {
    std::size_t size;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7D"},
      {126, std::string("\x82\x7E\x00\x7E", 4)},
      {65535, "\x82\x7E\xFF\xFF"},
      {65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes(c.size);
    // The pattern repeats only after 256 bytes, as 7 is odd, so lost or shifted bytes show up.
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    ASSERT_TRUE(server.sendBinary(id, bytes));
    // The header is read first and by its expected length; a longer form than needed would also
    // spoil the payload comparison after it.
    EXPECT_EQ(client->read(c.header.size()), c.header) << c.size;
    EXPECT_TRUE(client->read(c.size) == std::string(bytes.begin(), bytes.end())) << c.size;
  }
  ASSERT_TRUE(server.sendText(id, std::string(126, 't')));
  EXPECT_EQ(client->read(4 + 126), std::string("\x81\x7E\x00\x7E", 4) + std::string(126, 't'));
}

TEST_F(ServerTest, OnlyClientsOn127001CountAsLoopback) {
  int local = 0;
  int network = 0;
  auto a = connectRaw("local", local);
  auto b = connectRaw("network", network, "127.0.0.2");
  brellow::ClientInfo info;
  ASSERT_TRUE(server.clientInfo(local, info));
  EXPECT_EQ(info.address, "127.0.0.1");
  EXPECT_TRUE(info.isLoopback);
  EXPECT_FALSE(info.hasOrigin);
  ASSERT_TRUE(server.clientInfo(network, info));
  EXPECT_EQ(info.address, "127.0.0.2");
  EXPECT_FALSE(info.isLoopback);

  // A value of the test's own shows that a failed lookup writes nothing into `info`.
  info.address = "untouched";
  EXPECT_FALSE(server.clientInfo(12345678, info));
  EXPECT_EQ(info.address, "untouched");
}

TEST_F(ServerTest, CloseClientSendsCloseThenNothingAndEndsOnThePeersAnswer) {
  int id = 0;
  auto client = connectRaw("hello", id);
  server.closeClient(id);
  // Without a status the close frame is empty: 0x88 and length 0.
  EXPECT_EQ(client->read(2), std::string("\x88\x00", 2));
  // The socket is still open here, but once the close frame is out, sending is refused.
  EXPECT_FALSE(server.sendText(id, "after close"));
  client->send(clientFrame(true, 8, ""));
  EXPECT_EQ(client->readToEnd(), "") << "nothing more is sent, not even the close reply";
  EXPECT_TRUE(owner.waitForClose(id));
}

TEST_F(ServerTest, TheOwnerLearnsHowEachClientClosedAndACloseMayCarryAStatus) {
  struct Case {
    const char* name;
    std::string closing;  // what the client sends; empty: it drops the connection
    int code;
  };
  // 0x0FA0 is 4000. A close frame without a status is reported as 1005, and a connection that ends
  // without any close frame as 0.
  const Case cases[] = {
      {"going to reconnect", clientFrame(true, 8, std::string("\x0f\xa0", 2)), 4000},
      {"a close without a status", clientFrame(true, 8, ""), 1005},
      {"a dropped connection", "", 0},
  };
  for (const Case& c : cases) {
    int id = 0;
    auto client = connectRaw(c.name, id);
    if (!c.closing.empty()) client->send(c.closing);
    // Drops the socket in every case. Where a close frame went first, its code must be reported
    // and not the drop.
    client.reset();
    ASSERT_TRUE(owner.waitForClose(id)) << c.name;
    for (const Event& e : owner.events()) {
      if (e.kind == Event::close && e.id == id) {
        EXPECT_EQ(e.closeCode, c.code) << c.name;
      }
    }
  }
  int id = 0;
  auto forgotten = connectRaw("forgotten", id);
  server.closeClient(id, 4001, "forgotten");
  // 13 bytes: two of header, two of code (0x0FA1 = 4001) and nine of reason. The length byte 0x0B
  // covers the last eleven.
  EXPECT_EQ(forgotten->read(13), std::string("\x88\x0b\x0f\xa1") + "forgotten");
}

TEST_F(ServerTest, AConnectionKeepsItsOwnersObjectForItsOwnThreadAndDropsItAfterOnClose) {
  // The object of each connection records where it was read and when it went.
  struct Context {
    explicit Context(std::atomic<int>* counter) : gone(counter) {}
    // Counts destructions, so exactly 1 at the end means that the object went once and nobody
    // still holds it.
    ~Context() { ++*gone; }
    std::atomic<int>* gone;
  };
  std::atomic<int> gone{0};
  std::atomic<bool> seenOnItsThread{false};
  std::atomic<bool> seenElsewhere{false};
  owner.setTextHook([&](int id, const std::string& text) {
    if (text == "set") server.setContext(id, std::make_shared<Context>(&gone));
    if (text == "get") {
      // The hook runs on the thread that serves this connection, so the object is found here,
      // while the same call from a new thread must give null.
      seenOnItsThread = server.contextHere(id) != nullptr;
      std::thread([&, id] { seenElsewhere = server.contextHere(id) != nullptr; }).join();
    }
  });
  int id = 0;
  auto client = connectRaw("set", id);
  client->send(clientFrame(true, 1, "get"));
  // The event is recorded before the hook runs, so seeing it does not yet mean that the two flags
  // are set; they are checked only after stop().
  ASSERT_TRUE(owner.waitFor([&](const std::vector<Event>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const Event& e) { return e.data == "get"; });
  }));
  client.reset();
  ASSERT_TRUE(owner.waitForClose(id));
  stop();  // every client thread has ended: what it held has gone
  EXPECT_TRUE(seenOnItsThread);
  EXPECT_FALSE(seenElsewhere);
  EXPECT_EQ(gone, 1);
}

TEST_F(ServerTest, ACallbackSendsToTheClientItNamesWhicheverThreadItRunsOn) {
  int idA = 0;
  int idB = 0;
  auto a = connectRaw("a", idA);
  auto b = connectRaw("b", idB);
  owner.setTextHook([&](int id, const std::string& text) {
    if (text != "relay") return;
    // This runs on a's thread but names b, and it is sent first. A server that went by the current
    // thread would deliver it to a, ahead of "to a".
    server.sendText(idB, "from a");
    server.sendText(id, "to a");
  });
  a->send(clientFrame(true, 1, "relay"));
  int opcode = 0;
  EXPECT_EQ(a->readFrame(opcode), "to a");  // and not "from a" before it
  EXPECT_EQ(b->readFrame(opcode), "from a");
  // And from a thread that serves no client.
  EXPECT_TRUE(server.sendText(idA, "from the test"));
  EXPECT_EQ(a->readFrame(opcode), "from the test");
}

TEST(ServerStart, PortInUseIsRefusedWithItsMessage) {
  WebSocketServer first;
  std::string error;
  ASSERT_TRUE(first.start(0, error)) << error;
  WebSocketServer second;
  // `first` still listens on that port. The failed start fills in the message and leaves port() at
  // 0.
  EXPECT_FALSE(second.start(first.port(), error));
  EXPECT_EQ(error, "cannot bind port " + std::to_string(first.port()) +
                       " (is another bridge already running?)");
  EXPECT_EQ(second.port(), 0);
  second.stop();  // harmless when not running
}

TEST_F(ServerTest, StopEndsIdleAndHalfOpenConnectionsWithOneOnCloseEach) {
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> ids(3);
  for (int i = 0; i < 3; ++i) clients.push_back(connectRaw("client " + std::to_string(i), ids[i]));
  RawClient halfway(port);
  // Breaks off inside a field name, so this handshake is never completed; `silent` sends nothing
  // at all. Neither may cause an onClose, hence only three below.
  halfway.send("GET / HTTP/1.1\r\nUpgr");
  RawClient silent(port);

  stop();
  std::vector<Event> events = owner.events();
  for (int id : ids) EXPECT_EQ(Owner::closes(events, id), 1) << "client " << id;
  EXPECT_EQ(closeCount(events), 3);
  // An empty result means that the stop ended the connection without sending a close frame or
  // anything else.
  for (auto& client : clients) EXPECT_EQ(client->readToEnd(), "");
  EXPECT_EQ(halfway.readToEnd(), "");
  EXPECT_EQ(silent.readToEnd(), "");
}

TEST_F(ServerTest, StopWhileClientsFloodTheServerAndRepliesBackUp) {
  // The clients never read, so the echoes fill the sockets and the client threads block in
  // their sends inside onBinary while the clients keep writing.
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> ids(kClients);
  for (int i = 0; i < kClients; ++i) clients.push_back(connectRaw("c" + std::to_string(i), ids[i]));
  // connectRaw has switched the echo off; it goes back on only after all clients are known.
  owner.echo = true;
  std::vector<std::thread> flooders;
  const std::string frame = clientFrame(true, 2, std::string(4104, '\x11'));
  for (auto& client : clients) {
    flooders.emplace_back([&client, &frame] {
      // The loop ends only when a send fails, that is, when the connection is gone.
      while (client->send(frame)) {
      }
    });
  }
  // 2000 messages of 4104 bytes, about 8 MB, have come in by then, so the stop happens under full
  // load.
  ASSERT_TRUE(owner.waitFor([&](const std::vector<Event>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const Event& e) { return e.kind == Event::binary; }) >= 2000;
  }));

  stop();
  std::vector<Event> events = owner.events();
  for (int id : ids) EXPECT_EQ(Owner::closes(events, id), 1) << "client " << id;
  // Shut down from this side too, so that a flooder still inside a send fails and the join below
  // cannot hang.
  for (auto& client : clients) client->socket().shutdownBoth();
  for (auto& t : flooders) t.join();
}

TEST_F(ServerTest, StopWaitsForACallbackInProgressAndItsSendsFail) {
  std::mutex mutex;
  std::condition_variable cv;
  bool inCallback = false;
  bool release = false;
  std::atomic<bool> stopReturned{false};
  // This and the next flag start with the value the test does not want, so a hook that never gets
  // that far fails the test.
  bool sentDuringStop = true;
  bool stopReturnedInCallback = true;
  owner.setTextHook([&](int id, const std::string& text) {
    if (text != "block") return;
    std::unique_lock<std::mutex> lock(mutex);
    inCallback = true;
    cv.notify_all();
    // Holds the callback open until the test lets go, so the stop has to begin while it runs.
    cv.wait(lock, [&] { return release; });
    sentDuringStop = server.sendText(id, "late reply");
    stopReturnedInCallback = stopReturned;
  });
  int id = 0;
  auto client = connectRaw("hello", id);
  client->send(clientFrame(true, 1, "block"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The stop may start only once the callback is in progress, or there would be nothing for it
    // to wait for.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return inCallback; }));
  }
  // On a thread of its own, because stop() returns only after the hook is released, and this
  // thread has to release it.
  std::thread stopper([&] {
    stop();
    stopReturned = true;
  });
  // The connection is shut down while its callback still runs.
  EXPECT_EQ(client->readToEnd(), "");
  EXPECT_FALSE(stopReturned);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  // stop() has waited for the callback and this join waits for stop(), so the plain bools written
  // by the hook can be read from here on.
  stopper.join();
  EXPECT_FALSE(sentDuringStop);
  EXPECT_FALSE(stopReturnedInCallback);
  std::vector<Event> events = owner.events();
  ASSERT_FALSE(events.empty());
  // The close is recorded last, after the text event whose callback held up the stop.
  EXPECT_EQ(events.back().kind, Event::close);
  EXPECT_EQ(events.back().id, id);
}

TEST(ServerLifetime, DestroyingTheServerEndsEveryConnectionFirst) {
  brellow::SocketLibrary library;
  std::string error;
  ASSERT_TRUE(library.start(error)) << error;
  // Held by pointer so that the test decides when the server is destroyed.
  auto server = std::make_unique<WebSocketServer>();
  Owner owner(*server);
  ASSERT_TRUE(server->start(0, error)) << error;
  RawClient a(server->port());
  RawClient b(server->port());
  a.handshake();
  b.handshake();
  a.send(clientFrame(true, 1, "a"));
  b.send(clientFrame(true, 1, "b"));
  int idA = owner.idOfText("a");
  int idB = owner.idOfText("b");
  // Destroyed without a call of stop(), so the destructor itself has to end both connections and
  // report them. The owner's reference to the server is dead afterwards; only its recorded events
  // may be used.
  server.reset();
  std::vector<Event> events = owner.events();
  EXPECT_EQ(Owner::closes(events, idA), 1);
  EXPECT_EQ(Owner::closes(events, idB), 1);
}

}  // namespace

namespace {

// A server with small limits and short time limits, and an owner that trusts a connection
// when it sends the text "trust me".
class LimitsTest : public ::testing::Test {
 protected:
  // Small limits; time limits of `timeLimit` (long enough to never matter unless a test
  // wants them to).
  static brellow::ServerOptions options(std::chrono::milliseconds timeLimit) {
    brellow::ServerOptions o;
    // Each pair holds the text limit and then the binary limit, in bytes.
    o.untrusted = {100, 200};
    o.trusted = {1000, 2000};
    o.handshakeTimeout = timeLimit;
    o.untrustedIdleTimeout = timeLimit;
    o.maxUntrusted = 2;
    return o;
  }

  // Answers every message with its size; "trust me" makes its connection trusted first. A
  // plain HTTP request gets its method and target back.
  static void start(WebSocketServer& s) {
    s.onHttp = [](const brellow::ws::HttpRequest& request) {
      brellow::ws::HttpResponse response;
      response.body = request.method + " " + request.target;
      return response;
    };
    s.onText = [&s](int id, const std::string& text) {
      // Trust is set before the answer goes out, so a client that has read the "8" can rely on the
      // raised limits.
      if (text == "trust me") s.setTrusted(id, true);
      s.sendText(id, std::to_string(text.size()));
    };
    s.onBinary = [&s](int id, std::span<unsigned char> bytes) {
      s.sendText(id, std::to_string(bytes.size()));
    };
    std::string error;
    // A failed ASSERT in here leaves only this function; the calling test goes on.
    ASSERT_TRUE(s.start(0, error)) << error;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library.start(error)) << error;
    start(server);
  }

  // A client of `s` (the fixture's server by default) past its handshake.
  std::unique_ptr<RawClient> connect(WebSocketServer* s = nullptr) {
    auto client = std::make_unique<RawClient>((s ? *s : server).port());
    client->handshake();
    return client;
  }

  // The text the server answered with, or the close code (as "close NNNN") it ended with.
  static std::string answer(RawClient& client) {
    int opcode = 0;
    const std::string payload = client.readFrame(opcode);
    if (opcode != 8) return payload;
    // The bytes are made unsigned first, since 0xF1 may be negative as a char: 3 * 256 + 241 =
    // 1009. A close frame without a code gives "close 0".
    const int code = payload.size() >= 2 ? static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1])
                                         : 0;
    return "close " + std::to_string(code);
  }

  brellow::SocketLibrary library;
  WebSocketServer server{options(std::chrono::seconds(30))};
};

}  // namespace

TEST_F(LimitsTest, MessagesOverTheirLimitCloseWith1009AndTrustRaisesTheLimits) {
  struct Case {
    const char* name;
    bool trusted;
    std::string frames;
    std::string answer;
  };
  // Each limit is tried at its last allowed size and one byte above for strangers. The two
  // fragments of 60 bytes are each below 100 but make 120 together, so the limit applies to the
  // whole message.
  const Case cases[] = {
      {"text at the limit", false, clientFrame(true, 1, std::string(100, 't')), "100"},
      {"text over the limit", false, clientFrame(true, 1, std::string(101, 't')), "close 1009"},
      {"binary at the limit", false, clientFrame(true, 2, std::string(200, 'b')), "200"},
      {"binary over the limit", false, clientFrame(true, 2, std::string(201, 'b')), "close 1009"},
      {"fragments count together", false,
       clientFrame(false, 1, std::string(60, 'a')) + clientFrame(true, 0, std::string(60, 'b')),
       "close 1009"},
      {"a ping counts as text", false, clientFrame(true, 9, std::string(101, 'p')), "close 1009"},
      {"trusted text", true, clientFrame(true, 1, std::string(1000, 't')), "1000"},
      {"trusted binary over its limit", true, clientFrame(true, 2, std::string(2001, 'b')),
       "close 1009"},
  };
  // A server of its own: the connections of earlier cases may not all have ended yet, and the
  // fixture's server lets only two strangers in at once.
  brellow::ServerOptions roomyOptions = options(std::chrono::seconds(30));
  roomyOptions.maxUntrusted = 64;
  WebSocketServer roomy{roomyOptions};
  start(roomy);
  for (const Case& c : cases) {
    auto client = connect(&roomy);
    if (c.trusted) {
      client->send(clientFrame(true, 1, "trust me"));
      // "trust me" has eight characters. Reading the answer first makes sure that the case runs
      // under the trusted limits.
      ASSERT_EQ(answer(*client), "8") << c.name;
    }
    client->send(c.frames);
    EXPECT_EQ(answer(*client), c.answer) << c.name;
  }
}

TEST_F(LimitsTest, PlainHttpGetsTheOwnersAnswerOrA431AndTheConnectionCloses) {
  RawClient page(server.port());
  page.send("GET /x?y HTTP/1.1\r\nHost: h\r\n\r\n");
  // The query reaches the owner along with the path: "GET /x?y" is eight characters, hence the
  // Content-Length.
  EXPECT_EQ(page.readToEnd(),
            "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nGET /x?y");
  RawClient big(server.port());
  // The value alone is as long as the limit, so the request line and field name push the head over
  // it.
  big.send("GET / HTTP/1.1\r\nX: " + std::string(brellow::ws::kMaxHttpHeadBytes, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.readToEnd().rfind("HTTP/1.1 431 ", 0), 0u);
  connect();  // and the WebSocket on the same port
}

TEST_F(LimitsTest, FramesSentWithTheRequestAreNotLost) {
  RawClient client(server.port());
  // Sent in one go, so the server may read the frame together with the request and must hand it on
  // to the frame reader.
  client.send(upgradeRequest() + clientFrame(true, 1, "early"));
  ASSERT_EQ(client.readAnswer(), kSwitching);
  EXPECT_EQ(answer(client), "5");
}

TEST_F(LimitsTest, SlowHandshakesAndIdleStrangersAreClosedButTrustedClientsStay) {
  // One second for both limits: this test waits for them to run out.
  WebSocketServer quick{options(std::chrono::seconds(1))};
  start(quick);
  RawClient slow(quick.port());
  slow.send("GET / HTTP/1.1\r\n");  // and nothing more
  // An empty result also shows that a handshake out of time gets no HTTP answer.
  EXPECT_EQ(slow.readToEnd(), "");  // ends once the handshake's time is up

  auto idle = connect(&quick);
  EXPECT_EQ(idle->readToEnd(), "");  // no message within the idle limit

  auto trusted = connect(&quick);
  trusted->send(clientFrame(true, 1, "trust me"));
  ASSERT_EQ(answer(*trusted), "8");
  // No message comes from this client for more than two idle limits, so only its trust keeps it
  // connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));  // well past both limits
  trusted->send(clientFrame(true, 1, "still here"));
  EXPECT_EQ(answer(*trusted), "10");
}

TEST_F(LimitsTest, ASourceHoldsFewPlacesAndWhenAllAreTakenTheQuietestStrangerMakesRoom) {
  brellow::ServerOptions o = options(std::chrono::seconds(30));
  // Three places for strangers in all, two for any one address.
  o.maxUntrusted = 3;
  o.maxUntrustedPerSource = 2;
  WebSocketServer s{o};
  start(s);
  const auto stranger = [&](const char* address) {
    auto client = std::make_unique<RawClient>(s.port(), address);
    client->handshake();
    return client;
  };
  auto a1 = stranger("127.0.0.2");
  auto a2 = stranger("127.0.0.2");
  RawClient a3(s.port(), "127.0.0.2");
  EXPECT_EQ(a3.readToEnd(), "") << "a third from one source: closed at once, unanswered";
  auto b = stranger("127.0.0.3");
  // Being heard from makes a2 more recent than a1, which is therefore the first to go below.
  a2->send(clientFrame(true, 1, "hi"));
  ASSERT_EQ(answer(*a2), "2");
  // Every place is taken: each newcomer gets in, and the stranger heard from least recently
  // (never, since its handshake) goes.
  auto c = stranger("127.0.0.4");
  EXPECT_EQ(a1->readToEnd(), "");
  // A half-made handshake makes room too: b is now the quietest.
  RawClient half(s.port(), "127.0.0.5");
  half.send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(b->readToEnd(), "");
  // The clients that were not displaced must still be served, not merely be connected.
  for (RawClient* heard : {a2.get(), c.get()}) {
    heard->send(clientFrame(true, 1, "still"));
    EXPECT_EQ(answer(*heard), "5");
  }
}

TEST_F(LimitsTest, OnThisPcProgramsAndPagesAreSourcesOfTheirOwnAndTrustedOnesHoldNoPlace) {
  brellow::ServerOptions o = options(std::chrono::seconds(30));
  // Plenty of places overall, so only the limit of two per source can turn a connection away here.
  o.maxUntrusted = 64;
  o.maxUntrustedPerSource = 2;
  WebSocketServer s{o};
  start(s);
  // Passed in place of the usual key line, so the request carries the Origin field as well as its
  // key.
  const std::string page = "Origin: http://evil.example\r\nSec-WebSocket-Key: " + kKey;
  const auto open = [&](bool fromPage) {
    auto client = std::make_unique<RawClient>(s.port());
    // Let in to say whether its owner trusts it; then held to the places of its source.
    EXPECT_TRUE(client->send(fromPage ? upgradeRequest(page) : upgradeRequest()));
    EXPECT_EQ(client->readAnswer(), kSwitching);
    return client;
  };
  auto page1 = open(true);
  auto page2 = open(true);
  auto program1 = open(false);
  auto program2 = open(false);
  // The third of each kind completes its handshake inside `open` and is closed after it. All
  // connect from the same address, so the Origin field alone tells the two sources apart.
  EXPECT_EQ(open(true)->readToEnd(), "");
  EXPECT_EQ(open(false)->readToEnd(), "");
  page1->send(clientFrame(true, 1, "trust me"));
  // Read before the next page connects, because only then is it certain that the place has been
  // given up.
  ASSERT_EQ(answer(*page1), "8");
  auto page3 = open(true);  // the trusted page gave its place up
  page3->send(clientFrame(true, 1, "hi"));
  EXPECT_EQ(answer(*page3), "2");
}
