/*
 * Turns the bytes of a connection into an HTTP request and then into WebSocket messages, and
 * builds the bytes that go back. readRequest() collects the request, and answerHandshake() parses
 * it, picks a verdict and writes the matching reply; the 101 reply gets its accept value from the
 * SHA-1 code here. After an upgrade, each MessageReader::next() call takes one frame header from
 * FrameReader, checks the size limit, reads the payload and lets MessageAssembler join fragments.
 * Header and payload reads must alternate, because the read position and the mask carry over from
 * one to the other. Bad input and ended streams are reported through return values.
 */
#include "net/websocket_protocol.h"

#include <algorithm>
#include <cstring>

#include "platform/ascii.h"
#include "platform/base64.h"

namespace brellow::ws {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// `n` must be 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into `h` in place. Each block builds on the state left by the one
// before, so blocks must be passed in message order.
void sha1Block(std::uint32_t h[5], const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  // The 16 words of the block are stretched to 80, one for each round; each new word depends on
  // earlier ones, so the loop must run upwards.
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  // The rounds' result is added to the incoming state rather than replacing it; the sums wrap
  // modulo 2^32, as SHA-1 requires.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

bool readRequest(ByteSource& source, std::string& request) {
  request.clear();
  std::size_t searchFrom = 0;
  char piece[kRequestReadBytes];
  for (;;) {
    long n = source.read(piece, sizeof piece);
    if (n <= 0) return false;
    request.append(piece, static_cast<std::size_t>(n));
    std::size_t end = request.find(kTerminator, searchFrom);
    // Only the head through its blank line counts against the limit, not frames that arrived
    // behind it: a terminator found at 65532 ends at 65536 and passes, one at 65533 does not.
    if (end != std::string::npos) return end + kTerminator.size() <= kMaxRequestBytes;
    if (request.size() > kMaxRequestBytes) return false;
    // The blank line may be split between two reads, so the next search backs up three bytes. If
    // the first 4096 bytes end in "\r\n\r", it starts at 4093 and finds the match once "\n"
    // arrives. The min() keeps the subtraction from wrapping when fewer than three bytes are
    // there.
    searchFrom = request.size() - std::min(request.size(), kTerminator.size() - 1);
  }
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Names are compared exactly, which works because parseHttpRequest() stores them in lower case.
// The pointer refers into `headers` and lasts only as long as that entry.
const std::string* HttpRequest::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return &value;
  return nullptr;
}

bool HttpRequest::hasToken(std::string_view lowerName, std::string_view token) const {
  // The search goes on past the first field of that name, because a list may be spread over
  // several fields.
  for (const auto& [name, value] : headers) {
    if (name != lowerName) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      if (equalsIgnoringAsciiCase(trim(list.substr(0, comma)), token)) return true;
      // For the last item `comma` is the list's size, and the min() then empties the view instead
      // of stepping past its end.
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
  return false;
}

bool parseHttpRequest(std::string_view request, HttpRequest& out) {
  const std::size_t end = request.find(kTerminator);
  std::string_view head = request.substr(0, end == std::string_view::npos ? request.size() : end);
  auto nextLine = [&] {
    // The head was cut before its blank line, so its last line has no "\r\n"; the min() calls make
    // that line run to the end.
    const std::size_t eol = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(std::min(eol + 2, head.size()));
    return line;
  };

  const std::string_view requestLine = nextLine();
  const std::size_t first = requestLine.find(' ');
  // If no first space was found, `first + 1` wraps to 0 and this search finds none either; the
  // test below rejects both.
  const std::size_t second = requestLine.find(' ', first + 1);
  // Exactly two spaces must separate three non-empty parts: "GET / HTTP/1.1" has them at 3 and 5.
  if (first == std::string_view::npos || second == std::string_view::npos ||
      requestLine.find(' ', second + 1) != std::string_view::npos || first == 0 ||
      second == first + 1 || second + 1 == requestLine.size())
    return false;
  out.method = requestLine.substr(0, first);
  out.target = requestLine.substr(first + 1, second - first - 1);
  out.version = requestLine.substr(second + 1);

  out.headers.clear();
  while (!head.empty()) {
    const std::string_view line = nextLine();
    const std::size_t colon = line.find(':');
    // No name, or a continuation line (obsolete folding): not a request we take.
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
      return false;
    // Only the first colon separates, so a value such as "localhost:8080" keeps its own.
    out.headers.emplace_back(asciiLower(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

HandshakeRequest parseHandshake(std::string_view request) {
  HandshakeRequest result;
  // The verdict starts as badRequest, so each early return that does not set another one rejects
  // the request.
  if (!parseHttpRequest(request, result.http)) return result;
  const HttpRequest& http = result.http;
  if (const std::string* origin = http.header("origin")) {
    result.hasOrigin = true;
    result.origin = *origin;
  }
  // This comes before the stricter checks so that an ordinary request is not held to the
  // handshake's rules. The origin is already stored by then and is available for plain HTTP too.
  if (!http.hasToken("upgrade", "websocket")) {
    result.verdict = HandshakeRequest::Verdict::plainHttp;
    return result;
  }
  const std::string* key = http.header("sec-websocket-key");
  const std::string* version = http.header("sec-websocket-version");
  if (http.method != "GET" || http.version != "HTTP/1.1" ||
      !http.hasToken("connection", "upgrade") || !key || key->empty())
    return result;
  // Tested last, so only an upgrade that is otherwise complete gets this verdict; a missing
  // version counts as a wrong one.
  if (!version || *version != "13") {
    result.verdict = HandshakeRequest::Verdict::badVersion;
    return result;
  }
  result.key = *key;
  result.verdict = HandshakeRequest::Verdict::upgrade;
  return result;
}

std::string serialiseHttpResponse(const HttpResponse& response, bool withBody) {
  const char* reason = "Error";
  switch (response.status) {
    case 200:
      reason = "OK";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    default:
      break;
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (withBody) out += response.body;
  return out;
}

namespace {

// An answer without a body from its status line, its own fields and `headers`.
std::string emptyAnswer(std::string_view statusLine, std::string_view fields,
                        const HttpHeaders& headers) {
  std::string out(statusLine);
  out += fields;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

}  // namespace

HandshakeAnswer answerHandshake(
    const std::string& request, const HttpHeaders& headers,
    const std::function<HttpResponse(const HttpRequest& request)>& onHttp) {
  // `then` starts as close, which the 426 and 400 answers leave unchanged.
  HandshakeAnswer answer;
  answer.request = parseHandshake(request);
  switch (answer.request.verdict) {
    case HandshakeRequest::Verdict::upgrade:
      answer.then = HandshakeAnswer::Then::upgrade;
      answer.bytes = switchingProtocolsResponse(answer.request.key);
      return answer;
    case HandshakeRequest::Verdict::badVersion:
      answer.bytes = emptyAnswer("HTTP/1.1 426 Upgrade Required\r\n",
                                 "Sec-WebSocket-Version: 13\r\n", headers);
      return answer;
    case HandshakeRequest::Verdict::plainHttp:
      // Without a handler the request falls through to the 400 at the end.
      if (onHttp) {
        HttpResponse response;
        // readRequest() succeeds only with a blank line present, so find() gives a real position
        // here; bytes after the blank line are not counted.
        if (request.find(kTerminator) + kTerminator.size() > kMaxHttpHeadBytes)
          response.status = 431;
        else
          response = onHttp(answer.request.http);
        response.headers.insert(response.headers.begin(), headers.begin(), headers.end());
        answer.bytes = serialiseHttpResponse(response, answer.request.http.method != "HEAD");
        // The peer may still be sending (a request's body): see the server's linger.
        answer.then = HandshakeAnswer::Then::linger;
        return answer;
      }
      break;
    case HandshakeRequest::Verdict::badRequest:
      break;
  }
  answer.bytes = emptyAnswer("HTTP/1.1 400 Bad Request\r\n", "", headers);
  return answer;
}

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // Rounds down to whole blocks: 150 bytes give 128, with 22 left for the tail.
  std::size_t whole = data.size() / 64 * 64;
  for (std::size_t i = 0; i < whole; i += 64) sha1Block(h, bytes + i);

  // The tail, a 0x80 byte, zeros and the message length in bits (big-endian 64-bit) fill one
  // or two last blocks.
  std::uint8_t tail[128] = {};
  std::size_t rest = data.size() - whole;
  // An empty view may have a null pointer, which memcpy must not get even for zero bytes.
  if (rest > 0) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 bytes after the rest: 55 still fit in one block,
  // 56 need a second.
  std::size_t tailSize = rest < 56 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t i = 0; i < tailSize; i += 64) sha1Block(h, tail + i);

  std::array<std::uint8_t, 20> digest{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string acceptValue(std::string_view key) {
  // The key is hashed as the text the client sent, without decoding its base64 first.
  std::string joined(key);
  joined += kGuid;
  auto digest = sha1(joined);
  return base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string switchingProtocolsResponse(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptValue(key) + "\r\n\r\n";
}

std::array<std::uint8_t, 2> closePayload(std::uint16_t code) {
  // Code 1009 is 0x03F1 and becomes the bytes 0x03, 0xF1.
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

// Only the returned number of bytes in `out` is written; the rest keeps its old content and must
// not be sent. A length of 300 gives 126, 0x01, 0x2C after the first byte, and the result is 4.
std::size_t encodeFrameHeader(std::uint8_t opcode, std::uint64_t length,
                              std::array<std::uint8_t, 10>& out) {
  out[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  if (length <= 125) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 65535) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

// On success the `count` bytes lie in one piece from begin_, so callers can index them directly.
// This may move the buffer's contents, so pointers taken into it before the call are no longer
// good.
bool FrameReader::fill(std::size_t count) {
  if (end_ - begin_ >= count) return true;
  // The unread bytes move to the front only when the request would not fit behind begin_: with
  // begin_ = 16380, end_ = 16384 and count = 14, four bytes move and end_ becomes 4.
  if (begin_ + count > buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < count) {
    // Asks for all the free room, not just `count`, so one read may bring several small frames.
    long n = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
  }
  return true;
}

FrameReader::FrameReader(ByteSource& source, std::string_view pending) : source_(source) {
  // What readRequest() leaves after the blank line is shorter than one 4096-byte piece, so it
  // fits.
  end_ = std::min(pending.size(), buffer_.size());
  if (end_ > 0) std::memcpy(buffer_.data(), pending.data(), end_);
}

FrameReader::Result FrameReader::readHeader(FrameHeader& header) {
  if (!fill(2)) return Result::ended;
  const std::uint8_t first = buffer_[begin_];
  const std::uint8_t second = buffer_[begin_ + 1];
  const std::uint8_t code = second & 0x7F;
  // Codes 126 and 127 announce a longer length field. The largest header, 127 with a mask, takes 2
  // + 8 + 4 = 14 bytes.
  const std::size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
  header.fin = (first & 0x80) != 0;
  header.opcode = first & 0x0F;
  header.masked = (second & 0x80) != 0;
  const std::size_t headerSize = 2 + lengthBytes + (header.masked ? 4 : 0);
  if (!fill(headerSize)) return Result::ended;

  // Taken after the second fill(), which may have moved the header.
  const std::uint8_t* p = buffer_.data() + begin_ + 2;
  if (lengthBytes == 0) {
    header.length = code;
  } else {
    header.length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) header.length = header.length << 8 | p[i];
  }
  mask_ = {};
  if (header.masked) std::memcpy(mask_.data(), p + lengthBytes, 4);
  begin_ += headerSize;
  // On tooLong the header is consumed but its payload is not, so another readHeader() would take
  // payload bytes for a header.
  return header.length > kMaxFramePayload ? Result::tooLong : Result::frame;
}

FrameReader::Result FrameReader::readPayload(const FrameHeader& header, Payload& payload) {
  // The payload's size runs ahead of the bytes that arrived by at most 64 KiB or as much
  // again as arrived: it grows with them, a few times per frame.
  constexpr std::size_t kFirstStep = 65536;
  const auto length = static_cast<std::size_t>(header.length);
  payload.clear();
  std::size_t got = 0;
  while (got < length) {
    // For 200000 bytes the size goes 65536, 131072, 200000, each step taken only once the one
    // before is full.
    if (got == payload.size()) payload.resize(std::min(length, got + std::max(kFirstStep, got)));
    // Buffered bytes come first in the stream, so the direct read must wait until the buffer is
    // empty. It asks for no more than this payload and so cannot swallow the next frame.
    if (begin_ == end_ && length - got >= buffer_.size()) {
      // A large remainder goes straight into the payload, without read-ahead.
      const long n = source_.read(payload.data() + got, payload.size() - got);
      if (n <= 0) return Result::ended;
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (begin_ == end_ && !fill(std::min(length - got, buffer_.size()))) return Result::ended;
    // Bytes beyond this payload belong to later frames and stay in the buffer.
    const std::size_t take = std::min(end_ - begin_, payload.size() - got);
    std::memcpy(payload.data() + got, buffer_.data() + begin_, take);
    begin_ += take;
    got += take;
  }
  if (begin_ == end_) begin_ = end_ = 0;

  if (header.masked) {
    // Eight bytes at a time: the key repeats every four bytes, so twice over it fits a word.
    std::uint64_t key8;
    // Key and data are both copied in memory order, so the XOR is right on either byte order.
    std::memcpy(&key8, mask_.data(), 4);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&key8) + 4, mask_.data(), 4);
    std::uint8_t* bytes = payload.data();
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      word ^= key8;
      std::memcpy(bytes + i, &word, 8);
    }
    // `i` is a multiple of 8 here, so the key continues in step: in 13 bytes, the last five use
    // mask bytes 0, 1, 2, 3, 0.
    for (; i < length; ++i) bytes[i] ^= mask_[i & 3];
  }
  return Result::frame;
}

FrameReader::Result FrameReader::next(FrameHeader& header, Payload& payload) {
  const Result result = readHeader(header);
  if (result != Result::frame) return result;
  return readPayload(header, payload);
}

MessageAssembler::Action MessageAssembler::onFrame(bool fin, std::uint8_t opcode, Payload& data) {
  switch (opcode) {
    case kClose:
      return Action::close;
    case kPing:
      return Action::pong;
    case kPong:
      return Action::none;
    case kContinuation:
      if (!assembling_) return Action::none;
      assembly_.insert(assembly_.end(), data.begin(), data.end());
      if (!fin) return Action::none;
      assembling_ = false;
      // The caller gets the whole message without another copy, and `assembly_` takes over the old
      // buffer, which is then emptied. Text "Hel" followed by a final continuation "lo" leaves
      // "Hello" in `data`, with the opcode taken from the first fragment.
      data.swap(assembly_);
      assembly_.clear();
      opcode = opcode_;
      break;
    default:
      if (!fin) {
        // Swapping replaces an unfinished assembly with this fragment; `data` is left with
        // whatever the assembly held.
        assembly_.swap(data);
        opcode_ = opcode;
        assembling_ = true;
        return Action::none;
      }
      break;
  }
  if (opcode == kText) return Action::text;
  if (opcode == kBinary) return Action::binary;
  return Action::none;
}

MessageReader::MessageReader(ByteSource& source, std::string_view pending)
    : frames_(source, pending) {}

MessageReader::Event MessageReader::next(const Limits& limits) {
  // Done here and not after delivery, because message() must stay valid until this call. Swapping
  // with an empty vector gives up the memory, which clear() would keep.
  if (payload_.capacity() > kKeptBufferBytes) Payload().swap(payload_);
  FrameHeader header;
  const FrameReader::Result result = frames_.readHeader(header);
  if (result == FrameReader::Result::ended) return Event::ended;
  const std::uint64_t limit =
      assembler_.messageOpcode(header.opcode) == kBinary ? limits.binary : limits.text;
  // tooLong is tested first, so the length added is at most 64 MiB and the sum cannot wrap. With a
  // text limit of 1000 and 600 bytes assembled, a continuation of 500 is refused before its
  // payload is read.
  if (result == FrameReader::Result::tooLong ||
      header.length + assembler_.assembledBytes(header.opcode) > limit)
    return Event::tooBig;
  if (frames_.readPayload(header, payload_) != FrameReader::Result::frame) return Event::ended;
  switch (assembler_.onFrame(header.fin, header.opcode, payload_)) {
    case MessageAssembler::Action::text:
      return Event::text;
    case MessageAssembler::Action::binary:
      return Event::binary;
    // The assembler names the reply that is due, the event names what arrived, so pong turns into
    // ping.
    case MessageAssembler::Action::pong:
      return Event::ping;
    case MessageAssembler::Action::close:
      return Event::close;
    case MessageAssembler::Action::none:
      break;
  }
  return Event::frame;
}

}  // namespace brellow::ws
