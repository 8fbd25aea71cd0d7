#include <iostream>

#include "modes.h"
#include "vst_scan.h"

namespace brellow {

int runScanMode(const BridgeOptions& options) {
  const std::vector<ScannedPlugin> plugins = scanVst3Folders(options.extraFolders);
  if (plugins.empty()) {
    std::cout << "No VST3 plugins found in the standard folders.\n";
  } else {
    for (const ScannedPlugin& plugin : plugins)
      std::cout << "  " << plugin.name << "  (" << plugin.path << ")\n";
  }
  std::cout.flush();
  return 0;
}

}  // namespace brellow
