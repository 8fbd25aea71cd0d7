/*
 * Puts a four-byte length before each control message, and cuts the bytes that arrive back into
 * messages by that length.
 */
#include "plugin_host/host_channel.h"

namespace brellow::hosting {

std::string frameMessage(std::string_view message) {
  const auto size = static_cast<std::uint32_t>(message.size());
  std::string framed(4, '\0');
  for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  framed.append(message);
  return framed;
}

bool MessageFramer::next(std::string& message, bool& broken) {
  broken = false;
  if (buffer_.size() < 4) return false;
  std::uint32_t size = 0;
  // From the highest byte down: bytes 2, 1, 0, 0 give 258.
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(buffer_[i]);
  if (size > kMaxMessageBytes) {
    broken = true;
    return false;
  }
  // A message still incomplete stays in the buffer until add() brings the rest.
  if (buffer_.size() < 4 + static_cast<std::size_t>(size)) return false;
  message.assign(buffer_, 4, size);
  buffer_.erase(0, 4 + static_cast<std::size_t>(size));
  return true;
}

}  // namespace brellow::hosting
