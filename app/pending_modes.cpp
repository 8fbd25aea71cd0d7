/*
 * Both modes here print one line to standard error and return exit code 1, ignoring their
 * arguments.
 */
#include <iostream>

#include "modes.h"

namespace brellow {

int runSelfTestMode(const BridgeOptions&, const std::string&) {
  std::cerr << "Self-test mode is not available in this build yet.\n";
  return 1;
}

int runServerMode(const BridgeOptions&) {
  std::cerr << "Server mode is not available in this build yet.\n";
  return 1;
}

}  // namespace brellow
