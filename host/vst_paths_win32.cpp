// Standard VST3 folders on Windows.

#include <windows.h>

#include "host/vst_scan.h"
#include "platform/win32_text.h"

namespace brellow {

namespace {

// The UTF-8 value of an environment variable; false when it is not set.
bool environmentValue(const wchar_t* name, std::string& value) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value.clear();  // set but empty
    return true;
  }
  std::wstring wide(n, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, wide.data(), n);
  wide.resize(written);
  value = wideToUtf8(wide);
  return true;
}

}  // namespace

std::vector<std::string> defaultVst3Paths() {
  std::vector<std::string> paths = {"C:\\Program Files\\Common Files\\VST3",
                                    "C:\\Program Files (x86)\\Common Files\\VST3"};
  std::string value;
  if (environmentValue(L"APPDATA", value)) paths.push_back(value + "\\VST3");
  if (environmentValue(L"LOCALAPPDATA", value))
    paths.push_back(value + "\\Programs\\Common Files\\VST3");
  return paths;
}

}  // namespace brellow
