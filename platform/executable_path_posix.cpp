// The executable's path from /proc/self/exe (Linux).

#include <unistd.h>

#include <vector>

#include "platform/executable_path.h"

namespace brellow {

std::string executablePath() {
  std::vector<char> buffer(256);
  while (buffer.size() <= (1u << 16)) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);  // possibly cut: again with more room
  }
  return {};
}

}  // namespace brellow
