#pragma once
// The VST3 folders a user names in the environment variable VST3_PATH.

#include <string>
#include <vector>

namespace brellow {

// The entries of a path list such as "a:b::c", split at `separator`, in order; empty entries
// are dropped, so "a:b::c" gives a, b and c.
std::vector<std::string> splitPathList(const std::string& list, char separator);

// The folders of VST3_PATH (colon-separated), empty entries dropped; empty when the variable
// is unset or empty. Only the Linux build reads it.
std::vector<std::string> vst3PathFromEnvironment();

}  // namespace brellow
