/*
 * Takes a preset name through to an exit code: the preset and the scanned plug-ins build a chain,
 * the self-test runs on it, and each check is printed. A chain that fails to load ends the run
 * before any test.
 */
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/modes.h"
#include "chain/chain.h"
#include "chain/selftest.h"
#include "host/vst_scan.h"
#include "platform/text.h"
#include "preset/builtin_presets.h"
#include "preset/preset_loader.h"

namespace brellow {

int runSelfTestMode(const BridgeOptions& options, const std::string& presetName) {
  constexpr double kSampleRate = 48000.0;
  constexpr int kBlockSize = 512;

  const nlohmann::json preset = builtinPreset(presetName);
  // The folders are scanned even when options.mock is set.
  const PresetContext context{
      scanVst3Folders({.extraFolders = options.extraFolders, .childCommand = options.scanCommand}),
      kSampleRate, kBlockSize, options.mock};
  Chain chain;
  std::string error;
  if (!loadPreset(preset, context, standardPluginFactory(), chain, error)) {
    std::cerr << "Self-test: chain load failed: " << printable(error) << "\n";
    return 1;
  }

  const SelfTestResult result = runSelfTest(chain);
  std::cout << "Self-test (" << presetName << "): " << (result.passed ? "PASS" : "FAIL") << "\n";
  for (const SelfTestCheck& check : result.checks) {
    // The dash is written as UTF-8 bytes; the space after \x94 also ends the hex escape.
    std::cout << "  [" << (check.passed ? "ok" : "FAIL") << "] " << check.name << " \xE2\x80\x94 "
              << printable(check.detail) << "\n";
  }
  std::cout.flush();
  return result.passed ? 0 : 1;
}

}  // namespace brellow
