#include <iostream>

#include <nlohmann/json.hpp>

#include "chain.h"
#include "modes.h"
#include "presets.h"
#include "selftest.h"
#include "vst_scan.h"

namespace brellow {

int runSelfTestMode(const BridgeOptions& options, const std::string& presetName) {
  constexpr double kSampleRate = 48000.0;
  constexpr int kBlockSize = 512;

  const nlohmann::json preset = nlohmann::json::parse(builtinPresetText(presetName));
  Chain chain;
  std::vector<std::pair<std::string, std::string>> plugins;
  for (const ScannedPlugin& p : scanVst3Folders(options.extraFolders))
    plugins.emplace_back(p.name, p.path);

  std::string error;
  if (!chain.load(preset, plugins, kSampleRate, kBlockSize, options.mock, error)) {
    std::cerr << "Self-test: chain load failed: " << error << "\n";
    return 1;
  }

  const SelfTestResult result = runSelfTest(chain, kSampleRate);
  std::cout << "Self-test (" << presetName << "): " << (result.passed ? "PASS" : "FAIL") << "\n";
  for (const SelfTestCheck& check : result.checks) {
    std::cout << "  [" << (check.passed ? "ok" : "FAIL") << "] " << check.name
              << " \xE2\x80\x94 " << check.detail << "\n";
  }
  std::cout.flush();
  return result.passed ? 0 : 1;
}

}  // namespace brellow
