/*
 * Looks a request path up by exact name in the compiled-in table and derives the content type from
 * the name's suffix.
 */
#include "web/web_page.h"

#include "web/embedded.h"

namespace brellow {

namespace {

std::string_view contentTypeOf(std::string_view name) {
  auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

bool findWebFile(std::string_view path, WebFile& file) {
  // Without a '?', find gives npos and the whole path stays; "/?a=1" becomes "/", then
  // "/index.html".
  path = path.substr(0, path.find('?'));
  if (path == "/") path = "/index.html";
  // "?a=1" is empty by now, so this test must precede path[0].
  if (path.empty() || path[0] != '/') return false;
  const std::string_view name = path.substr(1);
  for (std::size_t i = 0; i < web::kEmbeddedFileCount; ++i) {
    const web::EmbeddedFile& embedded = web::kEmbeddedFiles[i];
    if (name != embedded.name) continue;
    file.contentType = contentTypeOf(name);
    // A view, not a copy; the explicit size keeps zero bytes.
    file.body = {reinterpret_cast<const char*>(embedded.data), embedded.size};
    return true;
  }
  return false;
}

}  // namespace brellow
