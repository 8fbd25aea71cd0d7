// The lean TLS 1.3 record layer against records made independently here: keys from OpenSSL's
// own TLS 1.3 key derivation (not the layer's), sealed with AES-128-GCM as RFC 8446 section 5.2
// lays a record out.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "tls/tls13_records.h"

namespace brellow::tls13 {
namespace {

using Bytes = std::vector<unsigned char>;

// HKDF-Expand-Label(secret, label, "", size) through OpenSSL's TLS13-KDF.
Bytes expandLabel(const Bytes& secret, const std::string& label, std::size_t size) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  char prefix[] = "tls13 ";
  std::string labelCopy = label;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, labelCopy.data(), labelCopy.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(size);
  const int done = EVP_KDF_derive(context, out.data(), out.size(), params);
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  EXPECT_EQ(done, 1) << "TLS13-KDF";
  return out;
}

// One direction of a peer: seals and opens records with keys derived independently.
struct Peer {
  Bytes secret;
  Bytes key, iv;
  std::uint64_t sequence = 0;

  explicit Peer(const Bytes& trafficSecret) : secret(trafficSecret) { rekey(); }
  void rekey() {
    key = expandLabel(secret, "key", 16);
    iv = expandLabel(secret, "iv", 12);
    sequence = 0;
  }
  void update() {
    secret = expandLabel(secret, "traffic upd", 32);
    rekey();
  }
  Bytes nonce() {
    Bytes n = iv;
    for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
    ++sequence;
    return n;
  }

  // A record whose inner plaintext is `content` followed by `type`.
  std::string seal(const std::string& content, unsigned char type) {
    const std::size_t body = content.size() + 1 + 16;
    std::string record = {23, 3, 3, static_cast<char>(body >> 8), static_cast<char>(body & 0xFF)};
    std::string inner = content + static_cast<char>(type);
    std::string sealed(inner.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int made = 0;
    const Bytes n = nonce();
    const auto* in = reinterpret_cast<const unsigned char*>(inner.data());
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), n.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &made, reinterpret_cast<const unsigned char*>(record.data()), 5), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out, &made, in, static_cast<int>(inner.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out + made, &made), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + inner.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return record + sealed;
  }

  // Opens one whole record; false when it does not verify. `type` gets its inner type.
  bool open(const std::string& record, std::string& content, unsigned char& type) {
    if (record.size() < 5 + 17) return false;
    const std::size_t sealedSize = record.size() - 5 - 16;
    std::string inner(sealedSize, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int made = 0;
    const Bytes n = nonce();
    const auto* r = reinterpret_cast<const unsigned char*>(record.data());
    auto* out = reinterpret_cast<unsigned char*>(inner.data());
    const bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), n.data()) == 1 &&
                    EVP_DecryptUpdate(c, nullptr, &made, r, 5) == 1 &&
                    EVP_DecryptUpdate(c, out, &made, r + 5, static_cast<int>(sealedSize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16,
                                        const_cast<unsigned char*>(r + 5 + sealedSize)) == 1 &&
                    EVP_DecryptFinal_ex(c, out + made, &made) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok || inner.empty()) return false;
    type = static_cast<unsigned char>(inner.back());
    content = inner.substr(0, inner.size() - 1);
    return true;
  }
};

Bytes secretOf(unsigned char seed) {
  Bytes s(kSecretSize);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(seed + 7 * i);
  return s;
}

constexpr unsigned char kHandshake = 22, kApplicationData = 23;
const std::string kKeyUpdateNotRequested("\x18\x00\x00\x01\x00", 5);
const std::string kKeyUpdateRequested("\x18\x00\x00\x01\x01", 5);

struct Pair {
  Peer client{secretOf(1)};  // what the client seals, what the records open
  Peer server{secretOf(2)};  // what the records seal, what the client opens
  std::unique_ptr<Records> records = Records::make(client.secret.data(), server.secret.data());
};

TEST(Tls13Records, SealsAndOpensWhatAnIndependentPeerDoes) {
  Pair pair;
  ASSERT_TRUE(pair.records);
  std::string plain, toSend;
  const std::string first = pair.client.seal("hello", kApplicationData);
  const std::string second = pair.client.seal(std::string(3000, 'x'), kApplicationData);
  ASSERT_EQ(pair.records->receive((first + second).data(), first.size() + second.size(), plain,
                                  toSend),
            Records::State::open)
      << pair.records->failure();
  EXPECT_EQ(plain, "hello" + std::string(3000, 'x'));
  EXPECT_TRUE(toSend.empty());

  const std::string head = "head:", body(20000, 'b');  // more than one record's worth
  ASSERT_TRUE(pair.records->seal(
      TwoPieces{reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                reinterpret_cast<const unsigned char*>(body.data()), body.size()},
      toSend));
  std::string opened;
  std::size_t at = 0;
  while (at < toSend.size()) {
    const std::size_t size = 5 + ((std::size_t{static_cast<unsigned char>(toSend[at + 3])} << 8) |
                                  static_cast<unsigned char>(toSend[at + 4]));
    std::string content;
    unsigned char type = 0;
    ASSERT_TRUE(pair.server.open(toSend.substr(at, size), content, type));
    EXPECT_EQ(type, kApplicationData);
    opened += content;
    at += size;
  }
  EXPECT_EQ(opened, head + body);
}

TEST(Tls13Records, AKeyUpdateTurnsToTheNextKeysAndIsAnsweredWhenAskedFor) {
  for (const bool requested : {false, true}) {
    SCOPED_TRACE(requested ? "update requested" : "update not requested");
    Pair pair;
    std::string plain, toSend;
    std::string wire =
        pair.client.seal(requested ? kKeyUpdateRequested : kKeyUpdateNotRequested, kHandshake);
    pair.client.update();
    wire += pair.client.seal("under the next keys", kApplicationData);
    ASSERT_EQ(pair.records->receive(wire.data(), wire.size(), plain, toSend),
              Records::State::open)
        << pair.records->failure();
    EXPECT_EQ(plain, "under the next keys");
    if (requested) {
      // Our update comes under the old keys; what follows under the next ones.
      std::string content;
      unsigned char type = 0;
      ASSERT_TRUE(pair.server.open(toSend, content, type));
      EXPECT_EQ(type, kHandshake);
      EXPECT_EQ(content, kKeyUpdateNotRequested);
      pair.server.update();
    } else {
      EXPECT_TRUE(toSend.empty());
    }
    toSend.clear();
    const unsigned char reply[] = {'o', 'k'};
    ASSERT_TRUE(pair.records->seal(TwoPieces{reply, 2, nullptr, 0}, toSend));
    std::string content;
    unsigned char type = 0;
    ASSERT_TRUE(pair.server.open(toSend, content, type));
    EXPECT_EQ(content, "ok");
  }
}

TEST(Tls13Records, OurKeysAreUpdatedAfterTheirRecordLimit) {
  Peer client(secretOf(1)), server(secretOf(2));
  const auto records = Records::make(client.secret.data(), server.secret.data(), 3);
  ASSERT_TRUE(records);
  std::string toSend;
  for (char digit = '0'; digit <= '6'; ++digit) {
    const auto byte = static_cast<unsigned char>(digit);
    ASSERT_TRUE(records->seal(TwoPieces{&byte, 1, nullptr, 0}, toSend));
  }
  // Three records under each key, then a key update under the same key.
  std::string opened;
  int updates = 0;
  for (std::size_t at = 0; at < toSend.size();) {
    const std::size_t size = 5 + static_cast<unsigned char>(toSend[at + 4]);
    std::string content;
    unsigned char type = 0;
    ASSERT_TRUE(server.open(toSend.substr(at, size), content, type)) << "record at " << at;
    if (type == kHandshake) {
      EXPECT_EQ(content, kKeyUpdateNotRequested);
      EXPECT_EQ(opened.size(), 3u * (updates + 1));
      ++updates;
      server.update();
    } else {
      opened += content;
    }
    at += size;
  }
  EXPECT_EQ(opened, "0123456");
  EXPECT_EQ(updates, 2);
}

TEST(Tls13Records, AHandshakeRecordThatIsNotExactlyOneKeyUpdateEndsTheSession) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"an empty handshake record", ""},
      {"two key updates in one record", kKeyUpdateNotRequested + kKeyUpdateNotRequested},
      {"a key update and a byte more", kKeyUpdateNotRequested + "x"},
      {"a key update cut short", kKeyUpdateNotRequested.substr(0, 4)},
      {"a key update asking for something else", std::string("\x18\x00\x00\x01\x02", 5)},
      {"a new session ticket", std::string("\x04\x00\x00\x01\x00", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    std::string plain, toSend;
    // What follows comes under the next keys, as if the record had been a good update: only
    // the refusal keeps it from being opened.
    std::string wire = pair.client.seal(c.content, kHandshake);
    pair.client.update();
    wire += pair.client.seal("after it", kApplicationData);
    EXPECT_EQ(pair.records->receive(wire.data(), wire.size(), plain, toSend),
              Records::State::failed);
    EXPECT_FALSE(pair.records->failure().empty());
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(toSend.empty());
  }
}

TEST(Tls13Records, TrafficSecretsComeFromKeyLogLinesOnly) {
  const std::string random(64, 'a');
  const auto hexOf = [](const Bytes& bytes) {
    std::string hex;
    for (unsigned char b : bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    return hex;
  };
  TrafficSecrets secrets;
  secrets.note(("CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random + " " + hexOf(secretOf(9))).c_str());
  secrets.note(("CLIENT_TRAFFIC_SECRET_0 " + random + " " + hexOf(secretOf(1))).c_str());
  EXPECT_EQ(secrets.take(true), nullptr) << "one secret is not enough";
  secrets.note(("CLIENT_TRAFFIC_SECRET_0 " + random + " " + hexOf(secretOf(1))).c_str());
  secrets.note(("SERVER_TRAFFIC_SECRET_0 " + random + " " + hexOf(secretOf(2)) + "00").c_str());
  EXPECT_EQ(secrets.take(true), nullptr) << "a secret of the wrong size";
  secrets.note(("CLIENT_TRAFFIC_SECRET_0 " + random + " " + hexOf(secretOf(1))).c_str());
  secrets.note(("SERVER_TRAFFIC_SECRET_0 " + random + " " + hexOf(secretOf(2))).c_str());
  std::unique_ptr<Records> records = secrets.take(true);
  ASSERT_TRUE(records);
  EXPECT_EQ(secrets.take(true), nullptr) << "taken secrets are gone";
  // The records open what the client seals with its secret.
  Peer client(secretOf(1));
  const std::string wire = client.seal("hi", kApplicationData);
  std::string plain, toSend;
  EXPECT_EQ(records->receive(wire.data(), wire.size(), plain, toSend), Records::State::open);
  EXPECT_EQ(plain, "hi");
}

}  // namespace
}  // namespace brellow::tls13
