#pragma once
// The VST3 folders a user names in the environment variable VST3_PATH.

#include <string>
#include <vector>

namespace brellow {

// The folders of VST3_PATH (colon-separated), empty entries dropped; empty when the variable
// is unset or empty. Only the Linux build reads it.
std::vector<std::string> vst3PathFromEnvironment();

}  // namespace brellow
