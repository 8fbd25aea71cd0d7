#include "bridge/web_answers.h"

#include "web/web_page.h"

namespace brellow {

ws::HttpResponse answerHttp(const ws::HttpRequest& request) {
  ws::HttpResponse response;
  response.headers = {
      {"Cache-Control", "no-cache"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'self'; connect-src 'self' ws: wss:"},
  };
  WebFile file;
  if (request.method != "GET") {
    response.status = 405;
    response.headers.emplace_back("Allow", "GET");
  } else if (!findWebFile(request.target, file)) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "Not found\n";
  } else {
    response.headers.emplace_back("Content-Type", std::string(file.contentType));
    response.body = std::string(file.body);
  }
  return response;
}

}  // namespace brellow
