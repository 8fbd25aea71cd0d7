#pragma once
// Finding the VST3 plug-ins installed on this machine.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brellow {

// One audio processor class found by the scan.
struct ScannedPlugin {
  std::string name;  // class name as the factory reports it
  std::string path;  // the ".vst3" entry (bundle folder or module file), UTF-8
};

// What a scan looks at and how it runs.
struct ScanOptions {
  // Folders scanned after the standard ones.
  std::vector<std::string> extraFolders;
  // The command that runs runScanChild() (host/scan_child.h) in a process of its own: a program
  // file (UTF-8) and its arguments; for the bridge, its own executable and an internal option.
  std::vector<std::string> childCommand;
  // How long one module may take to load, list its classes and unload before its scan process
  // is killed and the module skipped. Only the module's end stops this time: nothing the module
  // prints meanwhile renews it.
  std::chrono::milliseconds moduleTimeout{10000};
  // How long the whole scan may take. When it is up, the scan process is killed and the module
  // it was on and those after it are skipped, with one report line for them all.
  std::chrono::milliseconds scanTimeout{60000};
  // Receives what the scan reports ("Scan: skipped ..."): whole lines, each ending in a line
  // feed, one call per report, on the scanning thread. Standard error when empty.
  std::function<void(const std::string& lines)> report;
};

// The standard VST3 folders, in scanning order. On Linux: the entries of VST3_PATH
// (colon-separated, empty entries skipped) when it is set and not empty, otherwise
// /usr/lib/vst3, /usr/local/lib/vst3 and $HOME/.vst3 (when HOME is set).
std::vector<std::string> defaultVst3Paths();

// Scans the standard folders, then `options.extraFolders`, and returns one record per audio
// processor class, in folder order, then walk order, then factory order. A ".vst3" folder is one
// bundle (its contents are never walked), a ".vst3" file one module; folders that cannot be read
// and files that are no module are passed over silently.
//
// The modules are loaded only in scan processes started with `options.childCommand`, never in
// this one, so that a module's crash or hang costs only that module. A module that crashes,
// throws an exception or takes longer than `options.moduleTimeout` is left out and reported in
// one line, "Scan: skipped <path>: <reason>", followed by what the module printed (indented,
// control characters escaped); the scan goes on with the modules after it in a new process. The
// modules' output is dropped otherwise. Once `options.scanTimeout` has passed, the modules not
// done yet are skipped and reported in one line, "Scan: stopped after <time>; skipped the
// remaining <N> modules", and what was found before is returned. When no scan process can be
// started, that is reported in one line and the result is empty. Blocks the calling thread for
// the whole scan: `options.scanTimeout` at most, plus up to `options.moduleTimeout` for a scan
// process that closed its output to end.
std::vector<ScannedPlugin> scanVst3Folders(const ScanOptions& options);

}  // namespace brellow
