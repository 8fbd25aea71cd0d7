// Console and signals on Windows.

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <csignal>

#include "app/console.h"
#include "platform/win32_text.h"

namespace brellow {

namespace {

void (*g_handler)(int) = nullptr;

// Console close, log-off and shut-down events arrive on a thread of their own.
BOOL WINAPI consoleControl(DWORD event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (g_handler) g_handler(SIGTERM);
    return TRUE;
  }
  return FALSE;  // Ctrl+C and Ctrl+Break go to the C runtime's SIGINT handler
}

}  // namespace

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(wideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

void waitForStop(const volatile std::sig_atomic_t& flag) {
  while (!flag) Sleep(1000);
}

void installStopHandler(void (*handler)(int)) {
  g_handler = handler;
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
  SetConsoleCtrlHandler(consoleControl, TRUE);
}

}  // namespace brellow
