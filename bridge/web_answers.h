#pragma once
// What the bridge answers to plain HTTP on its port: the files of its web page.

#include "net/websocket_protocol.h"

namespace brellow {

// GET of a page file: 200 with it; GET of anything else: 404; any other method: 405. Every
// answer forbids caching, content sniffing and anything but the page's own files and
// WebSocket connections.
ws::HttpResponse answerHttp(const ws::HttpRequest& request);

}  // namespace brellow
