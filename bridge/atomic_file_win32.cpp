// Whole-file reads and replacement with Win32 file handles, FlushFileBuffers and MoveFileExW.

#include <windows.h>

#include "bridge/atomic_file.h"
#include "platform/unique_handle.h"
#include "platform/win32_text.h"

namespace brellow {

namespace {

// Takes the error code as an argument because the calls made while building the text could change
// the thread's last error.
std::string osError(const std::string& what, const std::string& path, DWORD code) {
  return what + " " + path + ": " + lastErrorText(code);
}

}  // namespace

ReadStatus readWholeFile(const std::string& path, std::string& text, std::string& error) {
  const std::wstring wide = utf8ToWide(path);
  // Others may read, rename or delete the file while it is open here. If someone already holds it
  // open for writing, this open fails and the result is failed, not missing.
  UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadStatus::missing;
    error = osError("cannot read", path, code);
    return ReadStatus::failed;
  }
  text.clear();
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      error = osError("cannot read", path, GetLastError());
      return ReadStatus::failed;
    }
    // A successful read of zero bytes marks the end of the file, so an empty file gives ok with
    // empty text.
    if (n == 0) break;
    text.append(buffer, n);
  }
  return ReadStatus::ok;
}

bool writeFileDurably(const std::string& path, const std::string& text, std::string& error) {
  const std::wstring wide = utf8ToWide(path);
  // A leftover file marked read-only would make CREATE_ALWAYS fail.
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    error = osError("cannot create", path, GetLastError());
    return false;
  }
  // The order matters: the error text is taken before the clean-up calls can change the last
  // error, and the handle, opened without sharing, must be closed before the file can be deleted.
  const auto fail = [&](const char* what) {
    error = osError(what, path, GetLastError());
    file.close();
    DeleteFileW(wide.c_str());
    return false;
  };
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // WriteFile counts in 32 bits, so long text goes out in pieces of at most 1 GiB: 2.5 GiB takes
    // writes of 1, 1 and 0.5 GiB.
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0)
      return fail("cannot write");
    data += written;
    left -= written;
  }
  if (!FlushFileBuffers(file.get())) return fail("cannot flush");
  if (!file.close()) return fail("cannot close");
  return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string& error) {
  const std::wstring wideFrom = utf8ToWide(from);
  const std::wstring wideTo = utf8ToWide(to);
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails rather than becoming a copy that
  // a crash could cut short.
  if (!MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot rename " + from + " to " + to + ": " + lastErrorText(GetLastError());
    return false;
  }
  return true;
}

}  // namespace brellow
