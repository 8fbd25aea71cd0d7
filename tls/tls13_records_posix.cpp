// TLS 1.3 records (RFC 8446, section 5.2) with AES-128-GCM: a 5-byte header that is also the
// additional data, then the sealed inner plaintext (content, its real type, no padding here) and
// a 16-byte tag. The nonce is the direction's IV with the record's sequence number XORed into its
// last 8 bytes.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "tls/tls13_records.h"

namespace brellow::tls13 {

namespace {

constexpr std::uint8_t kApplicationData = 23;
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kMaxPlain = 16384;           // 2^14
constexpr std::size_t kMaxBody = kMaxPlain + 256;  // the most a peer may send
constexpr std::size_t kMinBody = 1 + kTagSize;     // a type byte and the tag

// HKDF-Expand-Label(secret, label, "", size) with SHA-256, for size <= 32 (one HMAC block).
bool expandLabel(const unsigned char* secret, const char* label, unsigned char* out,
                 std::size_t size) {
  unsigned char info[2 + 1 + 6 + 32 + 1 + 1];
  const std::size_t labelSize = std::strlen(label);
  std::size_t at = 0;
  info[at++] = 0;
  info[at++] = static_cast<unsigned char>(size);
  info[at++] = static_cast<unsigned char>(6 + labelSize);
  std::memcpy(info + at, "tls13 ", 6);
  at += 6;
  std::memcpy(info + at, label, labelSize);
  at += labelSize;
  info[at++] = 0;  // an empty context
  info[at++] = 1;  // the first (and only) block's counter
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int blockSize = 0;
  if (!HMAC(EVP_sha256(), secret, static_cast<int>(kSecretSize), info, at, block, &blockSize) ||
      blockSize < size)
    return false;
  std::memcpy(out, block, size);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

}  // namespace

// One direction's keys: its traffic secret (kept for key updates), the IV and the count of
// records sealed or opened under them.
struct Records::Direction {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  unsigned char secret[kSecretSize] = {};
  unsigned char iv[kIvSize] = {};
  std::uint64_t sequence = 0;
  bool sealing = false;

  ~Direction() {
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(secret, sizeof secret);
    OPENSSL_cleanse(iv, sizeof iv);
  }

  // Keys the cipher from `secret` (the first time, or after a key update).
  bool key() {
    unsigned char key[kKeySize];
    const bool ok =
        cipher && expandLabel(secret, "key", key, sizeof key) &&
        expandLabel(secret, "iv", iv, sizeof iv) &&
        EVP_CipherInit_ex2(cipher, EVP_aes_128_gcm(), key, nullptr, sealing ? 1 : 0, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    sequence = 0;
    return ok;
  }

  // The next generation of keys (a key update).
  bool update() {
    unsigned char next[kSecretSize];
    if (!expandLabel(secret, "traffic upd", next, sizeof next)) return false;
    std::memcpy(secret, next, sizeof next);
    OPENSSL_cleanse(next, sizeof next);
    return key();
  }

  // Sets the nonce of the next record.
  bool start() {
    unsigned char nonce[kIvSize];
    std::memcpy(nonce, iv, sizeof nonce);
    for (int i = 0; i < 8; ++i)
      nonce[kIvSize - 1 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
    ++sequence;
    return EVP_CipherInit_ex2(cipher, nullptr, nullptr, nonce, -1, nullptr) == 1;
  }
};

Records::Records() : in_(std::make_unique<Direction>()), out_(std::make_unique<Direction>()) {}
Records::~Records() = default;

std::unique_ptr<Records> Records::make(const unsigned char* peerSecret,
                                       const unsigned char* ownSecret,
                                       std::uint64_t recordsPerKey) {
  std::unique_ptr<Records> records(new Records());
  records->recordsPerKey_ = std::max<std::uint64_t>(recordsPerKey, 1);
  std::memcpy(records->in_->secret, peerSecret, kSecretSize);
  std::memcpy(records->out_->secret, ownSecret, kSecretSize);
  records->out_->sealing = true;
  if (!records->in_->key() || !records->out_->key()) return nullptr;
  return records;
}

Records::State Records::receive(const char* data, std::size_t size, PlainOut& plain,
                                std::string& toSend) {
  if (state_ != State::open) return state_;
  if (held_.empty()) {
    // The usual case: whole records, read where they lie.
    const std::size_t used = openRecords(data, size, plain, toSend);
    if (state_ == State::open) held_.assign(data + used, size - used);
  } else {
    held_.append(data, size);
    const std::size_t used = openRecords(held_.data(), held_.size(), plain, toSend);
    held_.erase(0, used);
  }
  return state_;
}

std::size_t Records::openRecords(const char* data, std::size_t size, PlainOut& plain,
                                 std::string& toSend) {
  std::size_t at = 0;
  while (state_ == State::open && size - at >= kHeaderSize) {
    const auto* record = reinterpret_cast<const unsigned char*>(data + at);
    const std::size_t bodySize = (std::size_t{record[3]} << 8) | record[4];
    if (record[0] != kApplicationData || record[1] != 3 || record[2] != 3) {
      fail("a record that is not TLS 1.3 application data");
      break;
    }
    if (bodySize < kMinBody || bodySize > kMaxBody) {
      fail("a record of a size TLS 1.3 does not allow");
      break;
    }
    if (size - at < kHeaderSize + bodySize) break;  // the rest comes later
    if (!openOne(record, bodySize, plain, toSend)) break;
    at += kHeaderSize + bodySize;
  }
  return at;
}

bool Records::openOne(const unsigned char* record, std::size_t bodySize, PlainOut& plain,
                      std::string& toSend) {
  const std::size_t sealedSize = bodySize - kTagSize;
  auto* out = reinterpret_cast<unsigned char*>(plain.reserve(sealedSize));
  EVP_CIPHER_CTX* cipher = in_->cipher;
  int made = 0;
  const bool opened =
      in_->start() && EVP_DecryptUpdate(cipher, nullptr, &made, record, kHeaderSize) == 1 &&
      EVP_DecryptUpdate(cipher, out, &made, record + kHeaderSize, static_cast<int>(sealedSize)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(record + kHeaderSize + sealedSize)) == 1 &&
      EVP_DecryptFinal_ex(cipher, out + made, &made) == 1;
  if (!opened) {
    plain.commit(0);
    fail("a record failed its integrity check");
    return false;
  }
  // The real type is the last byte that is not padding.
  std::size_t end = sealedSize;
  while (end > 0 && out[end - 1] == 0) --end;
  if (end == 0) {
    plain.commit(0);
    fail("a record without a content type");
    return false;
  }
  const std::uint8_t type = out[end - 1];
  const std::size_t contentSize = end - 1;
  if (contentSize > kMaxPlain) {
    plain.commit(0);
    fail("a record longer than TLS allows");
    return false;
  }
  if (type == kApplicationData) {
    plain.commit(contentSize);
    return true;
  }
  scratch_.assign(reinterpret_cast<const char*>(out), contentSize);
  plain.commit(0);
  if (type == kAlert) {
    if (scratch_.size() == 2 && scratch_[1] == 0) {  // close_notify
      state_ = State::closed;
      return false;
    }
    fail(scratch_.size() == 2
             ? "the peer sent alert " + std::to_string(static_cast<unsigned char>(scratch_[1]))
             : "a malformed alert");
    return false;
  }
  if (type == kHandshake) return handshakeMessages(scratch_, toSend);
  fail("a record of an unexpected type after the handshake");
  return false;
}

bool Records::handshakeMessages(const std::string& bytes, std::string& toSend) {
  // After the handshake a peer may only update its keys (and ask for ours to be updated): this
  // server sends no tickets, and asks for no client certificate. A key update is the last
  // message under the keys it retires, so it ends its record: the record holds exactly one.
  const auto* message = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() != 5 || message[0] != kKeyUpdate || message[1] != 0 || message[2] != 0 ||
      message[3] != 1 || message[4] > 1) {
    fail("a handshake message other than a key update after the handshake");
    return false;
  }
  const bool updateOurs = message[4] == 1;
  // Records after this one come under the peer's next keys.
  if (!in_->update()) {
    fail("cannot update the keys");
    return false;
  }
  // Ours follow when asked for.
  return !updateOurs || updateOurKeys(toSend);
}

bool Records::updateOurKeys(std::string& toSend) {
  // A key update that asks for none back, sealed under the keys it retires.
  const unsigned char update[5] = {kKeyUpdate, 0, 0, 1, 0};
  sealRecord(TwoPieces{update, sizeof update, nullptr, 0}, 0, sizeof update, kHandshake, toSend);
  if (state_ != State::open) return false;
  if (!out_->update()) {
    fail("cannot update the keys");
    return false;
  }
  return true;
}

bool Records::seal(const TwoPieces& bytes, std::string& toSend) {
  for (std::size_t from = 0; from < bytes.size() && state_ == State::open; from += kMaxPlain) {
    // The key update itself is the one record past the limit.
    if (out_->sequence >= recordsPerKey_ && !updateOurKeys(toSend)) break;
    sealRecord(bytes, from, std::min(bytes.size() - from, kMaxPlain), kApplicationData, toSend);
  }
  return state_ == State::open;
}

void Records::sealRecord(const TwoPieces& bytes, std::size_t from, std::size_t size,
                         std::uint8_t type, std::string& toSend) {
  if (state_ != State::open) return;
  const std::size_t bodySize = size + 1 + kTagSize;
  const std::size_t start = toSend.size();
  toSend.resize(start + kHeaderSize + bodySize);
  auto* record = reinterpret_cast<unsigned char*>(toSend.data() + start);
  record[0] = kApplicationData;  // every sealed record looks like application data
  record[1] = 3;
  record[2] = 3;
  record[3] = static_cast<unsigned char>(bodySize >> 8);
  record[4] = static_cast<unsigned char>(bodySize);
  unsigned char* out = record + kHeaderSize;
  EVP_CIPHER_CTX* cipher = out_->cipher;
  int made = 0;
  const auto encrypt = [&](const unsigned char* data, std::size_t count) {
    if (EVP_EncryptUpdate(cipher, out, &made, data, static_cast<int>(count)) != 1) return false;
    out += count;  // GCM encrypts every byte at once
    return true;
  };
  const bool sealed =
      out_->start() && EVP_EncryptUpdate(cipher, nullptr, &made, record, kHeaderSize) == 1 &&
      bytes.each(from, size, encrypt) && encrypt(&type, 1) &&
      EVP_EncryptFinal_ex(cipher, out, &made) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, kTagSize, out) == 1;
  if (!sealed) {
    toSend.resize(start);
    fail("cannot seal a record");
  }
}

Records::State Records::fail(std::string why) {
  failure_ = std::move(why);
  return state_ = State::failed;
}

void TrafficSecrets::note(const char* line) {
  const char* const labels[2] = {"CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "};
  for (int which = 0; which < 2; ++which) {
    const std::size_t labelSize = std::strlen(labels[which]);
    if (std::strncmp(line, labels[which], labelSize) != 0) continue;
    const char* hex = std::strchr(line + labelSize, ' ');
    if (!hex || std::strlen(hex + 1) != 2 * kSecretSize) return;
    long size = 0;
    unsigned char* bytes = OPENSSL_hexstr2buf(hex + 1, &size);
    if (bytes && size == static_cast<long>(kSecretSize)) {
      std::memcpy(secrets_[which], bytes, kSecretSize);
      have_ |= 1 << which;
    }
    if (bytes) OPENSSL_clear_free(bytes, static_cast<std::size_t>(size));
  }
}

std::unique_ptr<Records> TrafficSecrets::take(bool asServer) {
  std::unique_ptr<Records> records;
  if (have_ == 3)
    records = asServer ? Records::make(secrets_[0], secrets_[1])
                       : Records::make(secrets_[1], secrets_[0]);
  wipe();
  return records;
}

void TrafficSecrets::wipe() {
  OPENSSL_cleanse(secrets_, sizeof secrets_);
  have_ = 0;
}

}  // namespace brellow::tls13
