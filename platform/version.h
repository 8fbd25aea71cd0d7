#pragma once
// The program's version, in one place: the banner, the "hello_ok" reply and CMake's project
// version all read this line.

#define BRELLOW_VERSION "0.1.0"

namespace brellow {

inline constexpr const char* kVersion = BRELLOW_VERSION;

}  // namespace brellow
