#pragma once
// Where this program's own executable file is, to start it again.

#include <string>

namespace brellow {

// This program's executable file as an absolute path (UTF-8): /proc/self/exe on Linux,
// GetModuleFileNameW on Windows. Empty when the system cannot tell.
std::string executablePath();

}  // namespace brellow
