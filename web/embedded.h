#pragma once
// The files of the web page, compiled into the program by the build (see embed.cmake).

#include <cstddef>

namespace brellow::web {

struct EmbeddedFile {
  const char* name;  // file name in web/ ("index.html")
  const unsigned char* data;
  std::size_t size;  // bytes
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace brellow::web
