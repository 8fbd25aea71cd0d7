// Install targets on Linux.

#include <cstdlib>

#include "install_target.h"

namespace brellow {

std::vector<std::string> installCandidates() {
  std::vector<std::string> candidates;
  std::string first = "/usr/local/lib/vst3";
  if (const char* custom = std::getenv("VST3_PATH"); custom && *custom) {
    const std::string list = custom;
    const std::string entry = list.substr(0, list.find(':'));
    if (!entry.empty()) first = entry;
  }
  candidates.push_back(first);
  if (const char* home = std::getenv("HOME")) candidates.push_back(std::string(home) + "/.vst3");
  candidates.push_back("./VST3");
  return candidates;
}

std::string installProbePath(const std::string& folder) {
  return folder + "/.brellow-write-test";
}

}  // namespace brellow
