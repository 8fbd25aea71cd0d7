// The bridge's certificates and the server side of TLS, against the system's own TLS client.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/tls/tls_test_client.h"
#include "tls/certificates.h"
#include "tls/tls_session.h"

namespace brellow {
namespace {

using test::TlsTestClient;

// One authority and one server certificate for the whole file: making keys takes a while.
struct Made {
  PemPair authority;
  PemPair server;
  PemPair otherAuthority;
};

const Made& made() {
  static const Made result = [] {
    Made m;
    std::string error;
    EXPECT_TRUE(makeAuthority("Test authority", 3650, m.authority, error)) << error;
    EXPECT_TRUE(makeAuthority("Another authority", 3650, m.otherAuthority, error)) << error;
    ServerNames names{{"localhost", "test-pc"}, {"127.0.0.1", "::1", "127.0.0.2"}};
    EXPECT_TRUE(makeServerCertificate(m.authority, names, 397, m.server, error)) << error;
    return m;
  }();
  return result;
}

std::unique_ptr<TlsSession> serverSession() {
  std::string error;
  static const std::unique_ptr<TlsServerConfig> config =
      TlsServerConfig::fromPem(made().server.certificate, made().server.key, error);
  EXPECT_NE(config, nullptr) << error;
  return config ? config->newSession() : nullptr;
}

// Runs the handshake, handing the bytes over `piece` at a time. With `firstWords`, the client
// seals them as soon as it is open, in the same piece as its last handshake flight (as browsers
// send a request right behind their Finished).
struct Handshake {
  TlsSession::State server = TlsSession::State::handshaking;
  TlsTestClient::State client = TlsTestClient::State::handshaking;
  std::string serverPlain;  // what the server opened on the way
};

Handshake shake(TlsSession& server, TlsTestClient& client, std::size_t piece,
                const std::string& firstWords = {}) {
  Handshake result;
  std::string toServer = client.hello();
  for (int round = 0; round < 20; ++round) {
    std::string toClient, clientPlain;
    for (std::size_t at = 0; at < toServer.size() || at == 0; at += piece) {
      result.server = server.receive(toServer.data() + at, std::min(piece, toServer.size() - at),
                                     result.serverPlain, toClient);
      if (toServer.empty()) break;
    }
    toServer.clear();
    if (result.server == TlsSession::State::failed) return result;
    const TlsTestClient::State before = result.client;
    if (!toClient.empty()) result.client = client.receive(toClient, clientPlain, toServer);
    if (result.client == TlsTestClient::State::failed) return result;
    if (!firstWords.empty() && before != TlsTestClient::State::open &&
        result.client == TlsTestClient::State::open)
      client.seal(firstWords, toServer);
    if (result.server == TlsSession::State::open && result.client == TlsTestClient::State::open &&
        toServer.empty())
      return result;
  }
  return result;
}

TEST(Certificates, AuthorityAndServerCertificateAreUsable) {
  const Made& m = made();
  ASSERT_NE(m.server.certificate.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  ASSERT_NE(m.server.key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  std::array<std::uint8_t, 32> authorityDigest{}, serverDigest{};
  EXPECT_TRUE(certificateSha256(m.authority.certificate, authorityDigest));
  EXPECT_TRUE(certificateSha256(m.server.certificate, serverDigest));
  EXPECT_NE(authorityDigest, serverDigest);
  EXPECT_FALSE(certificateSha256("not a certificate", serverDigest));

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::int64_t notAfter = 0;
  ASSERT_TRUE(certificateNotAfter(m.server.certificate, notAfter));
  EXPECT_NEAR(static_cast<double>(notAfter - now), 397.0 * 86400, 7200);
  ASSERT_TRUE(certificateNotAfter(m.authority.certificate, notAfter));
  EXPECT_NEAR(static_cast<double>(notAfter - now), 3650.0 * 86400, 7200);
}

TEST(Certificates, RefusesWhatCannotMakeAGoodCertificate) {
  const Made& m = made();
  PemPair out;
  std::string error;
  EXPECT_FALSE(makeServerCertificate(m.authority, {{}, {"300.1.2.3"}}, 397, out, error));
  EXPECT_NE(error.find("300.1.2.3"), std::string::npos) << error;
  EXPECT_FALSE(makeServerCertificate(m.authority, {{}, {}}, 397, out, error));
  const PemPair mismatched{m.authority.certificate, m.otherAuthority.key};
  EXPECT_FALSE(makeServerCertificate(mismatched, {{"localhost"}, {}}, 397, out, error));
  EXPECT_TRUE(out.certificate.empty());
}

TEST(TlsServerConfig, NamesWhatIsWrongWithTheFiles) {
  const Made& m = made();
  struct Case {
    std::string certificate, key;
  } cases[] = {
      {"", m.server.key},
      {"-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n", m.server.key},
      {m.server.certificate, ""},
      {m.server.certificate, m.server.certificate},
      {m.server.certificate, m.authority.key},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(TlsServerConfig::fromPem(c.certificate, c.key, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_NE(TlsServerConfig::fromPem(m.server.certificate + m.authority.certificate, m.server.key,
                                     error),
            nullptr)
      << error;
}

// 1 MiB (in two pieces) and a short tail to the client; from the client, a request handed over a byte at a
// time and several records in one piece.
void carryDataBothWays(TlsSession& server, TlsTestClient& client) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4099);
  std::string toClient, toServer, plain;
  // In two pieces (a frame's header and its payload), as if they were one.
  ASSERT_TRUE(server.seal(big.data(), 5, big.data() + 5, big.size() - 5, toClient));
  ASSERT_TRUE(server.seal("tail", 4, toClient));
  client.receive(toClient, plain, toServer);
  EXPECT_EQ(plain, big + "tail");

  ASSERT_TRUE(client.seal("GET / HTTP/1.1\r\n\r\n", toServer));
  std::string got, back;
  for (char byte : toServer)
    EXPECT_NE(server.receive(&byte, 1, got, back), TlsSession::State::failed);
  EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");

  std::string records;
  for (const char* word : {"one ", "two ", "three"}) ASSERT_TRUE(client.seal(word, records));
  got.clear();
  EXPECT_EQ(server.receive(records.data(), records.size(), got, back), TlsSession::State::open);
  EXPECT_EQ(got, "one two three");

  // Opened into a room of the caller's first, the rest after it, in order.
  for (std::size_t roomSize : {std::size_t{0}, std::size_t{5}, std::size_t{3000}, std::size_t{1} << 17}) {
    SCOPED_TRACE("room of " + std::to_string(roomSize));
    std::string sealed;
    for (const char* word : {"one ", "two ", "three"}) ASSERT_TRUE(client.seal(word, sealed));
    ASSERT_TRUE(client.seal(big, sealed));
    std::string opened, more, room(roomSize, '\0');
    for (std::size_t at = 0; at < sealed.size(); at += 5000) {
      PlainOut out(room.data(), room.size(), more);
      more.clear();
      EXPECT_NE(server.receive(sealed.data() + at, std::min<std::size_t>(5000, sealed.size() - at),
                               out, back),
                TlsSession::State::failed);
      opened += room.substr(0, out.inRoom()) + more;
    }
    EXPECT_TRUE(opened == "one two three" + big) << opened.size() << " bytes";
  }
}

using Versions = TlsTestClient::Versions;

// A session open with a client of `versions` that trusts the authority, or a skip.
#define OPEN_SESSION(server, client, versions)                                          \
  auto client = TlsTestClient::create(made().authority.certificate, "127.0.0.1", versions); \
  if (!client) GTEST_SKIP() << "no such TLS client on this platform";                  \
  auto server = serverSession();                                                          \
  ASSERT_NE(server, nullptr);                                                             \
  ASSERT_EQ(shake(*server, *client, 1 << 20).server, TlsSession::State::open) << server->failure()

TEST(TlsSession, HandshakesWithAClientThatTrustsTheAuthorityAndCarriesDataBothWays) {
  if (const std::string gap = test::serverHandshakeGap(); !gap.empty()) GTEST_SKIP() << gap;
  for (const char* host : {"127.0.0.1", "::1", "localhost", "test-pc"}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(host) + " in pieces of " + std::to_string(piece));
      auto client = TlsTestClient::create(made().authority.certificate, host);
      if (!client) GTEST_SKIP() << "no TLS client on this platform";
      auto server = serverSession();
      ASSERT_NE(server, nullptr);
      const Handshake done = shake(*server, *client, piece, "GET /first HTTP/1.1\r\n\r\n");
      ASSERT_EQ(done.server, TlsSession::State::open) << server->failure();
      ASSERT_EQ(done.client, TlsTestClient::State::open);
      EXPECT_EQ(done.serverPlain, "GET /first HTTP/1.1\r\n\r\n");
      carryDataBothWays(*server, *client);
    }
  }
}

TEST(TlsSession, CarriesDataWithEveryVersionAndSuiteItAccepts) {
  if (const std::string gap = test::serverHandshakeGap(); !gap.empty()) GTEST_SKIP() << gap;
  // TLS 1.3 with AES-128-GCM is sealed by the session's own records (the test above); these
  // stay with the library's.
  for (Versions versions : {Versions::onlyTls12, Versions::onlyChaCha20}) {
    SCOPED_TRACE(static_cast<int>(versions));
    OPEN_SESSION(server, client, versions);
    carryDataBothWays(*server, *client);
  }
}

TEST(TlsSession, FollowsTheClientsKeyUpdatesAndHearsItsClose) {
  if (const std::string gap = test::serverHandshakeGap(); !gap.empty()) GTEST_SKIP() << gap;
  OPEN_SESSION(server, client, Versions::modern);
  std::string got, toClient;
  for (int round = 0; round < 3; ++round) {
    std::string toServer;
    if (!client->updateKeys(toServer)) GTEST_SKIP() << "the client cannot update its keys";
    ASSERT_TRUE(client->seal("after " + std::to_string(round), toServer));
    // The server answers with its own update before anything it seals next.
    ASSERT_EQ(server->receive(toServer.data(), toServer.size(), got, toClient),
              TlsSession::State::open)
        << server->failure();
    EXPECT_FALSE(toClient.empty());
    ASSERT_TRUE(server->seal("reply", 5, toClient));
    std::string plain, more;
    EXPECT_NE(client->receive(toClient, plain, more), TlsTestClient::State::failed);
    EXPECT_EQ(plain, "reply");
    toClient.clear();
  }
  EXPECT_EQ(got, "after 0after 1after 2");
  std::string bye;
  ASSERT_TRUE(client->close(bye));
  EXPECT_EQ(server->receive(bye.data(), bye.size(), got, toClient), TlsSession::State::closed);
  EXPECT_FALSE(server->seal("x", 1, toClient));
}

TEST(TlsSession, ARecordChangedOnTheWayEndsTheSessionAndYieldsNothing) {
  if (const std::string gap = test::serverHandshakeGap(); !gap.empty()) GTEST_SKIP() << gap;
  const std::pair<const char*, std::function<void(std::string&)>> changes[] = {
      {"a bit of the sealed data", [](std::string& r) { r[10] ^= 0x01; }},
      {"a bit of the tag", [](std::string& r) { r.back() ^= 0x80; }},
      {"the header's type", [](std::string& r) { r[0] = 0x16; }},
      {"a length too short for a tag",
       [](std::string& r) { r = r.substr(0, 3) + std::string("\x00\x05", 2) + r.substr(5, 5); }},
      {"a length over the limit", [](std::string& r) { r[3] = 0x48; }},
      {"a record replayed", [](std::string& r) { r += r; }},
  };
  for (Versions versions : {Versions::modern, Versions::onlyTls12}) {
    for (const auto& [what, change] : changes) {
      SCOPED_TRACE(std::string(what) + ", versions " + std::to_string(static_cast<int>(versions)));
      OPEN_SESSION(server, client, versions);
      std::string record, got, back;
      ASSERT_TRUE(client->seal("secret words", record));
      change(record);
      const TlsSession::State state = server->receive(record.data(), record.size(), got, back);
      EXPECT_EQ(state, TlsSession::State::failed);
      EXPECT_FALSE(server->failure().empty());
      // A replayed record fails after the first copy was opened.
      EXPECT_TRUE(got.empty() || got == "secret words");
      EXPECT_FALSE(server->seal("x", 1, back));
    }
  }
}

TEST(TlsSession, AClientThatDoesNotTrustTheCertificateFails) {
  if (const std::string gap = test::serverHandshakeGap(); !gap.empty()) GTEST_SKIP() << gap;
  // Another authority, and a name the certificate does not carry.
  const std::pair<std::string, std::string> cases[] = {
      {made().otherAuthority.certificate, "127.0.0.1"},
      {made().authority.certificate, "192.0.2.1"},
      {made().authority.certificate, "elsewhere.example"},
  };
  for (const auto& [authority, host] : cases) {
    SCOPED_TRACE(host);
    auto client = TlsTestClient::create(authority, host);
    if (!client) GTEST_SKIP() << "no TLS client on this platform";
    auto server = serverSession();
    EXPECT_EQ(shake(*server, *client, 1 << 20).client, TlsTestClient::State::failed);
  }
}

TEST(TlsSession, RefusesOldVersions) {
  if (const std::string gap = test::serverHandshakeGap(); !gap.empty()) GTEST_SKIP() << gap;
  if (auto client = TlsTestClient::create(made().authority.certificate, "127.0.0.1",
                                          TlsTestClient::Versions::onlyTls11)) {
    auto server = serverSession();
    EXPECT_EQ(shake(*server, *client, 1 << 20).server, TlsSession::State::failed);
    EXPECT_FALSE(server->failure().empty());
    std::string plain, toSend;
    EXPECT_FALSE(server->seal("x", 1, toSend));
    EXPECT_EQ(server->receive("more", 4, plain, toSend), TlsSession::State::failed);
  }
}

TEST(TlsSession, RefusesGarbage) {
  const std::string garbage[] = {
      std::string("\x16\x03\x01\x00\x05hello", 10),
      std::string("\x16\x03\x03\xff\xff") + std::string(70000, 'A'),
      std::string("\x16GET / HTTP/1.1\r\n\r\n"),
  };
  for (const std::string& bytes : garbage) {
    auto server = serverSession();
    std::string plain, toSend;
    EXPECT_EQ(server->receive(bytes.data(), bytes.size(), plain, toSend),
              TlsSession::State::failed);
    EXPECT_TRUE(plain.empty());
  }
  // A session waiting for more of a hello is not open: it seals nothing.
  auto server = serverSession();
  std::string plain, toSend;
  EXPECT_EQ(server->receive("\x16\x03\x01", 3, plain, toSend), TlsSession::State::handshaking);
  EXPECT_FALSE(server->seal("x", 1, toSend));
}

}  // namespace
}  // namespace brellow
