#pragma once
// The program's three run modes. Each returns the process exit code.

#include <string>

#include "bridge/bridge_options.h"

namespace brellow {

// Lists the installed VST3 plug-ins on standard output (the modules it skips on standard error).
// Always 0.
int runScanMode(const BridgeOptions& options);

// Loads a built-in preset ("beats", else "podcast"), runs the self-test, prints the report.
// 0 when the test passed, 1 when it failed or the preset could not be loaded.
int runSelfTestMode(const BridgeOptions& options, const std::string& presetName);

// Runs the bridge until SIGINT or SIGTERM. 0 after a signal, 1 when the bridge cannot start.
int runServerMode(const BridgeOptions& options);

}  // namespace brellow
