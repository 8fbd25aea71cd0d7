// Install targets on Linux.

#include <cstdlib>

#include "bridge/install_target.h"
#include "platform/vst3_path.h"

namespace brellow {

std::vector<std::string> installCandidates() {
  std::vector<std::string> candidates;
  // The first folder the scan looks in, when the user named any.
  const std::vector<std::string> named = vst3PathFromEnvironment();
  candidates.push_back(named.empty() ? "/usr/local/lib/vst3" : named.front());
  if (const char* home = std::getenv("HOME")) candidates.push_back(std::string(home) + "/.vst3");
  candidates.push_back("./VST3");
  return candidates;
}

std::string installProbePath(const std::string& folder) { return folder + "/.brellow-write-test"; }

}  // namespace brellow
