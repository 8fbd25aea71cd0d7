#pragma once
// Fuzz input served as a byte stream in reads of a chosen size, so that every split of the
// handshake and of frames across socket reads is exercised.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/websocket_protocol.h"

namespace brellow::fuzz {

class MemorySource : public ws::ByteSource {
 public:
  MemorySource(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  long read(void* buffer, std::size_t size) override {
    std::size_t n = std::min({size, chunk_, data_.size() - offset_});
    if (n > 0) std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

// The first input byte picks the read size (0 means unlimited); the rest is the stream.
inline std::size_t chunkSize(unsigned char first) {
  return first == 0 ? static_cast<std::size_t>(-1) : first;
}

}  // namespace brellow::fuzz
