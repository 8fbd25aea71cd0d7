// The parent channel on Windows: the standard input handle read raw, the standard output handle
// kept for the parent before the standard handles and the C runtime's descriptors 1 and 2 are
// pointed at the log.

#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/std_streams.h"
#include "platform/utf8_path.h"
#include "platform/win32_text.h"

namespace brellow {

namespace {
HANDLE g_parent = INVALID_HANDLE_VALUE;  // the kept standard output
HANDLE g_log = INVALID_HANDLE_VALUE;
}  // namespace

bool takeParentChannel(const std::string& logPath, std::string& error) {
  const HANDLE log =
      CreateFileW(utf8ToPath(logPath).c_str(), FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) {
    error = "cannot open " + logPath + ": " + lastErrorText(GetLastError());
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A handle of its own for the parent's pipe: pointing the C runtime's descriptors at the log
  // below closes the handles they held, the standard output's among them.
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                       &g_parent, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    error = "cannot keep the standard output: " + lastErrorText(GetLastError());
    CloseHandle(log);
    return false;
  }
  g_log = log;
  SetStdHandle(STD_OUTPUT_HANDLE, log);
  SetStdHandle(STD_ERROR_HANDLE, log);
  // The C runtime's descriptors 1 and 2 (printf, std::cout) onto the log as well.
  HANDLE forCrt = INVALID_HANDLE_VALUE;
  if (DuplicateHandle(GetCurrentProcess(), log, GetCurrentProcess(), &forCrt, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(forCrt), _O_WRONLY | _O_APPEND);
    if (fd >= 0) {
      _dup2(fd, 1);
      _dup2(fd, 2);
      _close(fd);
    }
  }
  return true;
}

long readParentChannel(void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD ask = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, ask, &got, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return static_cast<long>(got);
}

bool writeParentChannel(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
    if (!WriteFile(g_parent, bytes, ask, &put, nullptr) || put == 0) return false;
    bytes += put;
    size -= put;
  }
  return true;
}

long long parentChannelLogSize() {
  LARGE_INTEGER size{};
  return g_log != INVALID_HANDLE_VALUE && GetFileSizeEx(g_log, &size) ? size.QuadPart : -1;
}

}  // namespace brellow
