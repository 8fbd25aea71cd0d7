#pragma once
// Finding the VST3 plug-ins installed on this machine.

#include <string>
#include <vector>

namespace brellow {

// One audio processor class found by the scan.
struct ScannedPlugin {
  std::string name;  // class name as the factory reports it
  std::string path;  // the ".vst3" entry (bundle folder or module file), UTF-8
};

// The standard VST3 folders, in scanning order. On Linux: the entries of VST3_PATH
// (colon-separated, empty entries skipped) when it is set and not empty, otherwise
// /usr/lib/vst3, /usr/local/lib/vst3 and $HOME/.vst3 (when HOME is set).
std::vector<std::string> defaultVst3Paths();

// Scans the standard folders, then `extraPaths`, and returns one record per audio processor
// class, in folder order, then walk order, then factory order. Folders and modules that cannot
// be read are passed over silently. Loads and unloads every module it meets, on this thread.
std::vector<ScannedPlugin> scanVst3Folders(const std::vector<std::string>& extraPaths);

}  // namespace brellow
