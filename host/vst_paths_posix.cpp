// Standard VST3 folders on Linux.

#include <cstdlib>

#include "vst_scan.h"

namespace brellow {

std::vector<std::string> defaultVst3Paths() {
  std::vector<std::string> paths;
  const char* custom = std::getenv("VST3_PATH");
  if (custom && *custom) {
    std::string list = custom;
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t colon = list.find(':', start);
      const std::size_t stop = colon == std::string::npos ? list.size() : colon;
      if (stop > start) paths.push_back(list.substr(start, stop - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return paths;
  }
  paths.push_back("/usr/lib/vst3");
  paths.push_back("/usr/local/lib/vst3");
  if (const char* home = std::getenv("HOME")) paths.push_back(std::string(home) + "/.vst3");
  return paths;
}

}  // namespace brellow
