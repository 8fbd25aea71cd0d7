// Feeds arbitrary bytes to the upgrade request reader and parser and checks what they promise:
// a complete request ends with its blank line within the size limit, an accepted request has a
// one-line key taken from the request, and the answer has its fixed shape.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/memory_source.h"
#include "net/websocket_protocol.h"

using namespace brellow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::MemorySource source(input, fuzz::chunkSize(data[0]));
  std::string request;
  const bool complete = ws::readRequest(source, request);
  if (complete) {
    std::size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > ws::kMaxRequestBytes) std::abort();
    if (input.substr(0, request.size()) != request) std::abort();
  }

  ws::HandshakeRequest parsed = ws::parseHandshake(complete ? std::string_view(request) : input);
  const bool upgrade = parsed.verdict == ws::HandshakeRequest::Verdict::upgrade;
  if (upgrade && parsed.key.empty()) std::abort();
  if (parsed.key.find("\r\n") != std::string::npos) std::abort();
  if (!parsed.key.empty() && input.find(parsed.key) == std::string_view::npos) std::abort();
  if (upgrade) {
    static const std::size_t answerSize = ws::switchingProtocolsResponse("k").size();
    std::string answer = ws::switchingProtocolsResponse(parsed.key);
    if (answer.size() != answerSize || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
      std::abort();
    }
  }
  return 0;
}
