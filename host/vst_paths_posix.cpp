// Standard VST3 folders on Linux.

#include <cstdlib>

#include "host/vst_scan.h"
#include "platform/vst3_path.h"

namespace brellow {

std::vector<std::string> defaultVst3Paths() {
  std::vector<std::string> paths = vst3PathFromEnvironment();
  // Folders from the environment replace the standard ones instead of adding to them, so this
  // check must come before any default is added.
  if (!paths.empty()) return paths;
  paths.push_back("/usr/lib/vst3");
  paths.push_back("/usr/local/lib/vst3");
  if (const char* home = std::getenv("HOME")) paths.push_back(std::string(home) + "/.vst3");
  return paths;
}

}  // namespace brellow
