/*
 * Inspects and alters this process's handles through Win32 calls and gives the exit texts and
 * priority classes the tests expect; handles travel as integers and become HANDLEs for the calls.
 */
#include <windows.h>

#include <cstdio>

#include "tests/platform/platform_test_support.h"

namespace brellow::test {

namespace {

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::string exitText(int code) {
  char text[32];
  // The unsigned cast suits %X and prints codes with the top bit set as plain hex, such as
  // 0xC0000005; 3 becomes 0x00000003.
  std::snprintf(text, sizeof text, "exit code 0x%08X", static_cast<unsigned>(code));
  return text;
}

// TerminateProcess's exit code.
std::string killedText() { return exitText(1); }

// Tries every handle value up to 4 * 4096 (a test process has far fewer): GetProcessHandleCount
// does not count under Wine.
long openHandleCount() {
  long count = 0;
  for (std::uintptr_t value = 4; value <= 4u << 12; value += 4) {
    DWORD flags = 0;
    // The call fails for a value that names no open handle, so its successes are the count.
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

bool inheritable(std::intptr_t handle) {
  DWORD flags = 0;
  return GetHandleInformation(handleOf(handle), &flags) && (flags & HANDLE_FLAG_INHERIT);
}

void makeInheritable(std::intptr_t handle) {
  SetHandleInformation(handleOf(handle), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

std::intptr_t duplicate(std::intptr_t handle) {
  HANDLE copy = nullptr;
  // FALSE keeps the copy from being inherited even when the source handle is inheritable.
  DuplicateHandle(GetCurrentProcess(), handleOf(handle), GetCurrentProcess(), &copy, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  return reinterpret_cast<std::intptr_t>(copy);
}

std::intptr_t closedHandle() {
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(event);
  return reinterpret_cast<std::intptr_t>(event);
}

bool runningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

long normalPriority() { return NORMAL_PRIORITY_CLASS; }

long backgroundPriority() { return BELOW_NORMAL_PRIORITY_CLASS; }

}  // namespace brellow::test
