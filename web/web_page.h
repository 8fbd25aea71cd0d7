#pragma once
// The web page the bridge serves on its own port: a client for everyone with a browser.

#include <string_view>

namespace brellow {

// One file of the page.
struct WebFile {
  std::string_view contentType;  // "text/html; charset=utf-8", ...
  std::string_view body;
};

// The file served at the HTTP path `path` ("/" is the page itself; a query string is
// ignored), or nothing when there is none.
bool findWebFile(std::string_view path, WebFile& file);

}  // namespace brellow
