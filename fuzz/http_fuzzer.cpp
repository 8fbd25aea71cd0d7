// Feeds arbitrary bytes to the answer a connection gets before it is a WebSocket: the request
// reader, then the server's answer with the bridge's own plain HTTP answers (the page's paths,
// methods, Host names and heads). Checks the shape every answer promises: a status line of a
// known status, the security fields in every answer but the upgrade, a Content-Length that is
// the body's (a HEAD answer: the GET answer's head), no line break from the request inside a
// field, and the page only for GET or HEAD under one of the bridge's own names.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/web_answers.h"
#include "fuzz/memory_source.h"
#include "net/websocket_protocol.h"

using namespace brellow;

namespace {

const ws::HttpHeaders kFields = webSecurityHeaders();
const std::vector<std::string> kHosts = ownWebHosts({"192.168.1.20"}, "Studio-PC");

ws::HttpResponse answerPage(const ws::HttpRequest& request) { return answerHttp(request, kHosts); }

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::MemorySource source(input, fuzz::chunkSize(data[0]));
  std::string request;
  if (!ws::readRequest(source, request)) return 0;  // dropped unanswered

  const ws::HandshakeAnswer answer = ws::answerHandshake(request, kFields, answerPage);
  const std::string& bytes = answer.bytes;
  check(bytes.starts_with("HTTP/1.1 ") && bytes.size() > 12);
  const int status = std::stoi(bytes.substr(9, 3));
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  check(headEnd != std::string::npos);
  const std::string_view head = std::string_view(bytes).substr(0, headEnd + 2);
  const std::string_view body = std::string_view(bytes).substr(headEnd + 4);
  if (answer.then == ws::HandshakeAnswer::Then::upgrade) {
    check(status == 101 && body.empty());
    return 0;
  }
  switch (status) {
    case 200:
    case 400:
    case 404:
    case 405:
    case 421:
    case 426:
    case 431:
      break;
    default:
      std::abort();
  }
  for (const auto& [name, value] : kFields)
    check(head.find("\r\n" + name + ": " + value + "\r\n") != std::string_view::npos);
  // Every line of the head is "Name: value" (no field split or added by the request's bytes).
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    check(line.find(": ") != std::string_view::npos && line.find('\r') == std::string_view::npos &&
          line.find('\n') == std::string_view::npos);
    at = eol + 2;
  }
  const std::size_t lengthAt = head.find("\r\nContent-Length: ");
  check(lengthAt != std::string_view::npos);
  const std::size_t length = std::stoul(std::string(head.substr(lengthAt + 18)));
  const ws::HttpRequest& http = answer.request.http;
  const bool head_only = answer.request.verdict == ws::HandshakeRequest::Verdict::plainHttp &&
                         http.method == "HEAD";
  check(head_only ? body.empty() : body.size() == length);
  if (status == 200) {
    check(http.method == "GET" || http.method == "HEAD");
    const std::string* host = http.header("host");
    check(!host || isOwnHost(*host, kHosts));
  }
  return 0;
}
