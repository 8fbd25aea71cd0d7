// The WebSocket protocol over bytes, without a socket: digests, the handshake request and its
// size limit, frame headers, the frame reader (chunking, masks, the 64 MiB limit) and the
// message assembly table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/websocket_protocol.h"
#include "tests/support/raw_client.h"

using namespace brellow::ws;

using brellow::test::clientFrame;

namespace {

// Checks the protocol layer in memory: requests and frames go in as strings or through small
// ByteSource classes, and the results are compared with exact bytes, verdicts or payloads.
// MemorySource cuts a stream into reads of a chosen size, which shows that a result does not
// depend on how the bytes are split; ZeroPayloadSource makes up payload bytes without storing
// them. The frame tests run streams through FrameReader, while the assembly tests leave the reader
// out and hand ready frames to a MessageAssembler. Each test builds its own sources and readers,
// so no state passes from one to the next.
std::string hex(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Serves `data` in reads of at most `chunk` bytes, then reports the end of the stream.
// Remembers the largest read asked for and how many bytes were handed out.
class MemorySource : public ByteSource {
 public:
  // The default chunk of SIZE_MAX means no cutting: a read then gets all that is left, up to the
  // size asked for.
  explicit MemorySource(std::string data, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}

  long read(void* buffer, std::size_t size) override {
    // Recorded before any cutting, so a test sees what the reader asked for and not what it got.
    largestAsk = std::max(largestAsk, size);
    // With 5 bytes left, a chunk of 3 and a buffer of 4096, the reads return 3, then 2, then 0;
    // the 0 is the end of the stream.
    std::size_t n = std::min({size, chunk_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }

  // Counts the bytes handed out, whether or not the reader kept them, so it shows how far past a
  // limit the reader went.
  std::size_t consumed() const { return offset_; }
  std::size_t largestAsk = 0;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

// Copies by iterators, so zero bytes inside a payload survive and an empty payload gives an empty
// string.
std::string text(const Payload& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(Digests, Sha1MatchesKnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The lengths sit around SHA-1's padding edge: one marker byte and an 8-byte length must fit
  // into a 64-byte block. 55 bytes fill it exactly (55 + 1 + 8 = 64), 56 spill over, and 64 need a
  // second block of nothing but padding.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  // one padded block
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},  // two padded blocks
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    auto digest = sha1(c.input);
    // The size names a failing case, because the longest input is a million characters.
    EXPECT_EQ(hex(digest.data(), digest.size()), c.digest) << c.input.size() << " bytes";
  }
}

TEST(Http, AnswersCarryTheirReasonLengthAndClose) {
  // Only one header and the body are set here: the status falls back to 200, and the serialiser
  // adds Content-Length and Connection itself, behind the caller's fields.
  HttpResponse ok;
  ok.headers = {{"Content-Type", "text/plain"}};
  ok.body = "hi";
  EXPECT_EQ(serialiseHttpResponse(ok),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nhi");
  const std::pair<int, const char*> reasons[] = {{404, "404 Not Found"},
                                                 {405, "405 Method Not Allowed"},
                                                 {431, "431 Request Header Fields Too Large"}};
  for (const auto& [status, line] : reasons) {
    HttpResponse r;
    r.status = status;
    // With a start position of 0, rfind can match only at the very beginning, so a status line
    // found further in does not count.
    EXPECT_EQ(serialiseHttpResponse(r).rfind(std::string("HTTP/1.1 ") + line + "\r\n", 0), 0u);
  }
}

TEST(Handshake, AcceptValueAndSwitchingProtocolsAnswer) {
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // One trailing space gives another digest: acceptValue hashes the key exactly as it gets it, and
  // trimming is the job of parseHandshake.
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ== "), "xytUlkF2rVz2XzwONMCug9nn1qA=");
  EXPECT_EQ(switchingProtocolsResponse("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(kBadRequestResponse.size(), 47u);
  // The code goes out high byte first: 1009 = 3 * 256 + 241, hence 0x03 0xF1.
  EXPECT_EQ(closePayload(1009), (std::array<std::uint8_t, 2>{0x03, 0xF1}));
}

TEST(Handshake, UpgradesNeedGetHttp11TheTokensAKeyAndVersion13) {
  using Verdict = HandshakeRequest::Verdict;
  struct Case {
    const char* name;
    std::string request;
    Verdict verdict;
    std::string key;
  };
  // `tail` ends with the blank line and `upgrade` does not, so a case can put fields between the
  // two.
  const std::string tail = "Sec-WebSocket-Key: dGhl==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  // Without a whole "websocket" token in Upgrade, a well-formed request is plain HTTP even when it
  // has a key and a version. With the token, a wrong method, HTTP version, Connection or key gives
  // badRequest, and a request that lacks only version 13 gives badVersion. The first key counts
  // even when it is empty: the good key in `tail` does not rescue that case.
  const Case cases[] = {
      {"usual request", "GET /chat HTTP/1.1\r\nHost: pc:8765\r\n" + upgrade + tail,
       Verdict::upgrade, "dGhl=="},
      {"names in any letter case, values trimmed",
       "GET / HTTP/1.1\r\nUPGRADE:\tWebSocket \r\nconnection: UPGRADE\r\n"
       "SEC-WEBSOCKET-KEY:  AbCd== \t\r\nsec-websocket-version: 13\r\n\r\n",
       Verdict::upgrade, "AbCd=="},
      {"token lists",
       "GET / HTTP/1.1\r\nUpgrade: h2c , websocket\r\nConnection: keep-alive,Upgrade\r\n" + tail,
       Verdict::upgrade, "dGhl=="},
      {"the first key wins", "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: one\r\n" + tail,
       Verdict::upgrade, "one"},
      {"no upgrade field: plain HTTP", "GET /app.js HTTP/1.1\r\nHost: pc\r\n\r\n",
       Verdict::plainHttp, ""},
      {"another upgrade: plain HTTP", "GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", Verdict::plainHttp,
       ""},
      {"websocket only as part of a token", "GET / HTTP/1.1\r\nUpgrade: websockets\r\n" + tail,
       Verdict::plainHttp, ""},
      {"another method", "PUT / HTTP/1.1\r\n" + upgrade + tail, Verdict::badRequest, ""},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n" + upgrade + tail, Verdict::badRequest, ""},
      {"no Connection: upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + tail,
       Verdict::badRequest, ""},
      {"no key", "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
       Verdict::badRequest, ""},
      {"an empty key", "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: \t\r\n" + tail,
       Verdict::badRequest, ""},
      {"version 8",
       "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 8\r\n\r\n",
       Verdict::badVersion, ""},
      {"no version", "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: k\r\n\r\n",
       Verdict::badVersion, ""},
      {"a malformed request line", "GET /\r\n" + upgrade + tail, Verdict::badRequest, ""},
      {"a field without a colon", "GET / HTTP/1.1\r\nnonsense\r\n" + upgrade + tail,
       Verdict::badRequest, ""},
      {"a folded field", "GET / HTTP/1.1\r\n" + upgrade + " more\r\n" + tail, Verdict::badRequest,
       ""},
  };
  for (const auto& c : cases) {
    const HandshakeRequest parsed = parseHandshake(c.request);
    EXPECT_EQ(parsed.verdict, c.verdict) << c.name;
    // The key is empty for every verdict but upgrade, even where the request carries a good one,
    // as the PUT case does.
    EXPECT_EQ(parsed.key, c.key) << c.name;
  }
  // The origin has colons of its own, so the field must be split at the first one; the rest, port
  // included, is the value.
  const HandshakeRequest fromPage =
      parseHandshake("GET / HTTP/1.1\r\nOrigin: http://127.0.0.1:8765\r\n" + upgrade + tail);
  EXPECT_TRUE(fromPage.hasOrigin);
  EXPECT_EQ(fromPage.origin, "http://127.0.0.1:8765");
  EXPECT_EQ(fromPage.http.target, "/");
  EXPECT_FALSE(parseHandshake("GET / HTTP/1.1\r\n" + upgrade + tail).hasOrigin);
}

TEST(Handshake, RequestIsReadInSmallPiecesUpToItsBlankLine) {
  const std::string request = "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
  MemorySource oneByteAtATime(request + "\x81\x00", 1);
  std::string got;
  EXPECT_TRUE(readRequest(oneByteAtATime, got));
  // With one byte per read the reader stops right at the blank line, and what follows is still in
  // the source.
  EXPECT_EQ(got, request);
  // What arrives in the same read as the blank line stays, for the frame reader.
  MemorySource withFrame(request + "\x81\x00");
  // `got` still holds the first request, so the comparison below also shows that readRequest
  // replaces its content and does not append.
  EXPECT_TRUE(readRequest(withFrame, got));
  EXPECT_EQ(got, request + "\x81\x00");

  // There is no line end in these bytes, so only the size limit can stop the reader.
  MemorySource big(std::string(100000, 'x'));
  EXPECT_FALSE(readRequest(big, got));
  EXPECT_LE(big.largestAsk, kRequestReadBytes);
  // The reader can notice that it has passed the limit only after the read that passes it, so one
  // read more is allowed.
  EXPECT_LE(big.consumed(), kMaxRequestBytes + kRequestReadBytes) << "reading goes on too long";

  // The field line is complete but the blank line never comes, and a stream that ends there is a
  // failure.
  MemorySource cutShort("GET / HTTP/1.1\r\nUpgrade: websocket\r\n");
  EXPECT_FALSE(readRequest(cutShort, got));
}

TEST(Handshake, BlankLineMustEndWithinTheFirst65536Bytes) {
  for (std::size_t endsAt : {kMaxRequestBytes - 1, kMaxRequestBytes, kMaxRequestBytes + 1}) {
    // The last four bytes are the blank line, so it ends exactly at byte `endsAt`: 65532 + 4 =
    // 65536.
    std::string request = std::string(endsAt - 4, 'x') + "\r\n\r\n";
    // 65536 is exactly 16 chunks of 4096 but 65 chunks of 1000 and 536 bytes, so the limit falls
    // once on a chunk's end and once inside a chunk.
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{1000}}) {
      MemorySource source(request, chunk);
      std::string got;
      EXPECT_EQ(readRequest(source, got), endsAt <= kMaxRequestBytes)
          << "blank line ending at byte " << endsAt << ", reads of " << chunk;
    }
  }
}

TEST(Frames, ServerHeadersUseTheShortestLengthForm) {
  struct Case {
    std::uint8_t opcode;
    std::uint64_t length;
    std::vector<std::uint8_t> bytes;
  };
  // The lengths lie on both sides of each change of form: up to 125 in the second byte, up to
  // 65535 in two bytes behind 126, the rest in eight behind 127, high byte first. In 0x0102030405
  // each byte differs, so a wrong byte order would show.
  const Case cases[] = {
      {kBinary, 0, {0x82, 0x00}},
      {kText, 125, {0x81, 0x7D}},
      {kText, 126, {0x81, 0x7E, 0x00, 0x7E}},
      {kBinary, 65535, {0x82, 0x7E, 0xFF, 0xFF}},
      {kBinary, 65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {kClose, 0, {0x88, 0x00}},
      {kPong, 0x0102030405ULL, {0x8A, 0x7F, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 10> out{};
    // Ten bytes hold the longest form, 2 + 8; `size` says how many of them belong to the header.
    std::size_t size = encodeFrameHeader(c.opcode, c.length, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + size), c.bytes) << c.length;
  }
}

TEST(Frames, ReaderUnmasksAndReassemblesEveryLengthFormFromAnyChunking) {
  const std::string big(70000, 'b');
  // The payloads use all three length forms (5, 300 and 70000 bytes), one frame in the middle is
  // unmasked, and the last has no payload at all.
  const std::string stream = clientFrame(true, kText, "hello") +
                             clientFrame(false, kBinary, std::string(300, 'm')) +
                             clientFrame(true, kText, "plain", false) +
                             clientFrame(true, kBinary, big) + clientFrame(true, kPing, "");
  // Single bytes split headers, keys and payloads at every point. SIZE_MAX offers the whole stream
  // at once, so whatever the reader takes beyond one frame must be kept for the next.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, SIZE_MAX}) {
    MemorySource source(stream, chunk);
    FrameReader reader(source);
    FrameHeader h;
    Payload payload;
    ASSERT_EQ(reader.next(h, payload), FrameReader::Result::frame);
    EXPECT_TRUE(h.fin && h.masked);
    EXPECT_EQ(h.opcode, kText);
    EXPECT_EQ(text(payload), "hello");
    ASSERT_EQ(reader.next(h, payload), FrameReader::Result::frame);
    EXPECT_FALSE(h.fin);
    EXPECT_EQ(text(payload), std::string(300, 'm'));
    ASSERT_EQ(reader.next(h, payload), FrameReader::Result::frame);
    EXPECT_FALSE(h.masked);
    EXPECT_EQ(text(payload), "plain");
    ASSERT_EQ(reader.next(h, payload), FrameReader::Result::frame);
    EXPECT_EQ(h.length, big.size());
    // Compared as a bool, so that a failure does not print both strings of 70000 characters.
    EXPECT_TRUE(text(payload) == big) << "chunk " << chunk;
    ASSERT_EQ(reader.next(h, payload), FrameReader::Result::frame);
    EXPECT_EQ(h.opcode, kPing);
    // The same payload object held 70000 bytes a moment ago, so next() must clear what an earlier
    // frame left.
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(reader.next(h, payload), FrameReader::Result::ended);
  }
}

TEST(Frames, ReservedBitsAreIgnored) {
  // 0xF1 is FIN (0x80), the three reserved bits (0x70) and opcode 1, so the reader has to take the
  // opcode from the low four bits alone.
  MemorySource source(std::string("\xF1\x02hi", 4));
  FrameReader reader(source);
  FrameHeader h;
  Payload payload;
  ASSERT_EQ(reader.next(h, payload), FrameReader::Result::frame);
  EXPECT_TRUE(h.fin);
  EXPECT_EQ(h.opcode, kText);
  EXPECT_EQ(text(payload), "hi");
}

TEST(Frames, StreamEndingInsideAFrameEndsTheReader) {
  const std::string frame = clientFrame(true, kBinary, std::string(200, 'z'));
  // The frame has 2 + 2 + 4 + 200 = 208 bytes. The cuts fall after the first byte, inside the
  // 16-bit length, inside the masking key and one byte before the payload's end.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{7}, frame.size() - 1}) {
    MemorySource source(frame.substr(0, cut));
    FrameReader reader(source);
    FrameHeader h;
    Payload payload;
    EXPECT_EQ(reader.next(h, payload), FrameReader::Result::ended) << "cut after " << cut;
  }
}

// Serves a frame header and then as many zero payload bytes as asked for, without holding
// them, so that frames at the size limit cost no input buffer.
class ZeroPayloadSource : public ByteSource {
 public:
  explicit ZeroPayloadSource(std::string header) : header_(std::move(header)) {}
  long read(void* buffer, std::size_t size) override {
    // A read never mixes header and payload, so `payloadRead` counts payload bytes alone.
    if (offset_ < header_.size()) {
      std::size_t n = std::min(size, header_.size() - offset_);
      std::memcpy(buffer, header_.data() + offset_, n);
      offset_ += n;
      return static_cast<long>(n);
    }
    // This source never ends, so the length in the header is all that can stop a reader.
    std::memset(buffer, 0, size);
    payloadRead += size;
    return static_cast<long>(size);
  }
  std::uint64_t payloadRead = 0;

 private:
  std::string header_;
  std::size_t offset_ = 0;
};

// 0x7F is the marker 127 without the mask bit, so eight length bytes follow and no key. For 64 MiB
// they are 00 00 00 00 04 00 00 00.
std::string unmaskedHeader64(std::uint64_t length) {
  std::string h = "\x82\x7F";
  for (int i = 7; i >= 0; --i) h += static_cast<char>(length >> (8 * i));
  return h;
}

TEST(Frames, PayloadOfExactly64MiBIsReadAndOneByteMoreIsRefused) {
  ZeroPayloadSource atLimit(unmaskedHeader64(kMaxFramePayload));
  FrameReader reader(atLimit);
  FrameHeader h;
  Payload payload;
  ASSERT_EQ(reader.next(h, payload), FrameReader::Result::frame);
  // The number is written out, 64 * 1024 * 1024, so that a changed constant would fail here.
  EXPECT_EQ(payload.size(), 67108864u);

  // The second length is the largest that 64 bits hold; adding even 1 to it would wrap round to 0.
  for (std::uint64_t length : {kMaxFramePayload + 1, ~std::uint64_t{0}}) {
    ZeroPayloadSource over(unmaskedHeader64(length));
    FrameReader overReader(over);
    EXPECT_EQ(overReader.next(h, payload), FrameReader::Result::tooLong);
    EXPECT_EQ(over.payloadRead, 0u) << "payload bytes were read from a refused frame";
  }
}

namespace {

struct Frame {
  bool fin;
  std::uint8_t opcode;
  std::string payload;
};

// Runs frames through an assembler and lists what it asks for, e.g. "text:abc", "pong:p".
std::vector<std::string> assemble(const std::vector<Frame>& frames) {
  // One assembler serves the whole list, because it keeps the unfinished message from frame to
  // frame.
  MessageAssembler assembler;
  std::vector<std::string> out;
  for (const auto& f : frames) {
    Payload data(f.payload.begin(), f.payload.end());
    // `data` goes in as one frame's payload and comes back as what the action is about: a last
    // fragment "ef" can come back as "abcdef". So it is read only after the call.
    switch (assembler.onFrame(f.fin, f.opcode, data)) {
      case MessageAssembler::Action::text:
        out.push_back("text:" + text(data));
        break;
      case MessageAssembler::Action::binary:
        out.push_back("binary:" + text(data));
        break;
      case MessageAssembler::Action::pong:
        out.push_back("pong:" + text(data));
        break;
      case MessageAssembler::Action::close:
        out.push_back("close");
        break;
      // Unfinished fragments, pongs and dropped frames leave no entry; a test shows them by what
      // is absent from its list.
      case MessageAssembler::Action::none:
        break;
    }
  }
  return out;
}

using Out = std::vector<std::string>;

}  // namespace

TEST(Frames, PayloadMemoryGrowsOnlyAsTheBytesArrive) {
  // A frame announcing 64 MiB of which 1000 bytes arrive before the stream ends.
  std::string stream = "\x82\x7F";
  for (int i = 7; i >= 0; --i) stream += static_cast<char>(kMaxFramePayload >> (8 * i));
  MemorySource source(stream + std::string(1000, 'x'));
  FrameReader reader(source);
  FrameHeader header;
  Payload payload;
  // The header alone is accepted, since 64 MiB is within the limit; the failure belongs to the
  // payload step.
  ASSERT_EQ(reader.readHeader(header), FrameReader::Result::frame);
  EXPECT_EQ(reader.readPayload(header, payload), FrameReader::Result::ended);
  // Capacity shows the memory reserved, which size would hide. 128 KiB leaves room to grow in
  // steps, yet it is 1/512 of what the header announced.
  EXPECT_LE(payload.capacity(), std::size_t{128} * 1024);
}

TEST(Assembly, FragmentsJoinAroundControlFrames) {
  // The ping is answered before the message is whole and does not disturb it. The joined message
  // takes its type from its first fragment.
  EXPECT_EQ(assemble({{false, kText, "ab"},
                      {true, kPing, "p"},
                      {false, kContinuation, "cd"},
                      {true, kContinuation, "ef"}}),
            (Out{"pong:p", "text:abcdef"}));
  // An empty last fragment still completes the message.
  EXPECT_EQ(assemble({{false, kBinary, "x"}, {true, kPong, "ignored"}, {true, kContinuation, ""}}),
            (Out{"binary:x"}));
  // Control frames act whatever their FIN bit.
  EXPECT_EQ(assemble({{false, kPing, "q"}, {false, kClose, ""}}), (Out{"pong:q", "close"}));
}

TEST(Assembly, StrayContinuationsAndUnknownOpcodesAreIgnored) {
  EXPECT_EQ(
      assemble({{false, kContinuation, "a"}, {true, kContinuation, "b"}, {true, kText, "after"}}),
      (Out{"text:after"}));
  // Opcode 3 without FIN must not open an assembly, or the continuation behind it would produce
  // the message "rs".
  EXPECT_EQ(assemble({{true, 3, "r"},
                      {true, 11, "r"},
                      {false, 3, "r"},
                      {true, kContinuation, "s"},
                      {true, kContinuation, "t"}}),
            (Out{}));
  EXPECT_EQ(assemble({{true, kText, ""}, {true, kBinary, ""}}), (Out{"text:", "binary:"}));
}

TEST(Assembly, WholeMessagesInsideAnAssemblyPassAndNewStartsReplaceIt) {
  // "ab" stays waiting while two whole messages pass, and it is still completed as text although a
  // binary frame came between.
  EXPECT_EQ(assemble({{false, kText, "ab"},
                      {true, kBinary, "now"},
                      {true, kText, "too"},
                      {true, kContinuation, "cd"}}),
            (Out{"binary:now", "text:too", "text:abcd"}));
  // The second opening fragment discards "old" and brings its own type, so the result is binary.
  EXPECT_EQ(assemble({{false, kText, "old"}, {false, kBinary, "new"}, {true, kContinuation, "er"}}),
            (Out{"binary:newer"}));
}

TEST(Handshake, EveryAnswerButTheUpgradeCarriesTheServersFieldsAndHeadLeavesTheBodyOut) {
  const HttpHeaders fields = {{"X-Frame-Options", "DENY"}};
  // HEAD gets the same body as GET here, so the answering code must count it for Content-Length
  // and then leave it out itself.
  const auto page = [](const HttpRequest& request) {
    HttpResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = request.method == "GET" || request.method == "HEAD" ? "page" : "";
    return response;
  };
  // Ends inside the version field; each case adds the number and the blank line.
  const std::string upgrade =
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: ";
  using Then = HandshakeAnswer::Then;
  struct Case {
    const char* name;
    std::string request;
    Then then;
    std::string answer;
  };
  // Only the 101 answer goes without the server's fields. The fixed 426 and 400 answers end with
  // close, the answers to well-formed plain HTTP with linger. In the last case the 8200 characters
  // alone exceed 8 KiB (8192), and the answer has no Content-Type, so it is not the one `page`
  // makes.
  const Case cases[] = {
      {"upgrade", upgrade + "13\r\n\r\n", Then::upgrade,
       switchingProtocolsResponse("dGhlIHNhbXBsZSBub25jZQ==")},
      {"another version", upgrade + "8\r\n\r\n", Then::close,
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nX-Frame-Options: DENY\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"malformed", "GET /\r\n\r\n", Then::close,
       "HTTP/1.1 400 Bad Request\r\nX-Frame-Options: DENY\r\nContent-Length: 0\r\n\r\n"},
      {"GET", "GET / HTTP/1.1\r\n\r\n", Then::linger,
       "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nContent-Type: text/plain\r\n"
       "Content-Length: 4\r\nConnection: close\r\n\r\npage"},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", Then::linger,
       "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nContent-Type: text/plain\r\n"
       "Content-Length: 4\r\nConnection: close\r\n\r\n"},
      {"a head over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n",
       Then::linger,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nX-Frame-Options: DENY\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const HandshakeAnswer answer = answerHandshake(c.request, fields, page);
    EXPECT_EQ(answer.then, c.then) << c.name;
    EXPECT_EQ(answer.bytes, c.answer) << c.name;
  }
  // Without fields of the server's own, the fixed answers stay as they are.
  EXPECT_EQ(answerHandshake(upgrade + "8\r\n\r\n", {}, page).bytes, kUpgradeRequiredResponse);
  // Without a page function a well-formed plain request has nobody to answer it and gets the fixed
  // 400.
  EXPECT_EQ(answerHandshake("GET / HTTP/1.1\r\n\r\n", {}, nullptr).bytes, kBadRequestResponse);
}
