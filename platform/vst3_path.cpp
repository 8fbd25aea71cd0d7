#include "platform/vst3_path.h"

#include <algorithm>
#include <cstdlib>

namespace brellow {

namespace {

// The entries of a path list such as "a:b::c", split at `separator`, in order; empty entries
// are dropped, so "a:b::c" gives a, b and c.
std::vector<std::string> splitPathList(const std::string& list, char separator) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(separator, start), list.size());
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

}  // namespace

std::vector<std::string> vst3PathFromEnvironment() {
  const char* value = std::getenv("VST3_PATH");
  return value ? splitPathList(value, ':') : std::vector<std::string>{};
}

}  // namespace brellow
