/*
 * Scans the VST3 folders with the caller's extra folders and scan command, then prints the list or
 * a single line when it is empty; both count as success.
 */
#include <iostream>

#include "app/modes.h"
#include "app/plugin_list.h"
#include "host/vst_scan.h"

namespace brellow {

int runScanMode(const BridgeOptions& options) {
  const std::vector<ScannedPlugin> plugins =
      scanVst3Folders({.extraFolders = options.extraFolders, .childCommand = options.scanCommand});
  if (plugins.empty()) {
    std::cout << "No VST3 plugins found in the standard folders.\n";
  } else {
    printPlugins(std::cout, plugins);
  }
  std::cout.flush();
  return 0;
}

}  // namespace brellow
