// Install targets on Windows.

#include <windows.h>

#include "bridge/install_target.h"
#include "platform/win32_text.h"

namespace brellow {

std::vector<std::string> installCandidates() {
  std::vector<std::string> candidates = {"C:\\Program Files\\Common Files\\VST3"};
  // Without a buffer this returns the size including the terminating null, or 0 when the variable
  // is unset.
  const DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (n > 0) {
    std::wstring value(n, L'\0');
    // The second call returns the length without the null, so the terminator is cut off.
    value.resize(GetEnvironmentVariableW(L"APPDATA", value.data(), n));
    candidates.push_back(wideToUtf8(value) + "\\VST3");
  }
  candidates.push_back(".\\VST3");
  return candidates;
}

std::string installProbePath(const std::string& folder) { return folder + "\\.brellow-write-test"; }

}  // namespace brellow
