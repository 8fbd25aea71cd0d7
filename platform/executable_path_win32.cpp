// The executable's path from GetModuleFileNameW.

#include <windows.h>

#include "platform/executable_path.h"
#include "platform/win32_text.h"

namespace brellow {

std::string executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return wideToUtf8(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);  // cut: again with more room
  }
  return {};
}

}  // namespace brellow
