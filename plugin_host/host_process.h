#pragma once
// The plug-in host process: this program started again by the bridge with an internal option,
// holding one client's chain of real VST3 plug-ins (and the built-ins between them), their
// editors and their threads, so that a plug-in that crashes or hangs costs only this process.

#include <string>
#include <vector>

namespace brellow {

// The host process's main: `args` are what followed the internal option (the shared memory's
// handle, the two wake-up handles, the log file). Serves the control messages on standard
// input and output and the audio blocks in the shared memory until standard input ends (the
// bridge let it go, or ended), then ends the process. What plug-ins print goes to the log.
int runPluginHost(const std::vector<std::string>& args);

// The internal option that starts it.
inline constexpr const char* kPluginHostOption = "--plugin-host";

}  // namespace brellow
