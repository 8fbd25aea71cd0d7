// Console and signals on Windows.

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <atomic>
#include <csignal>
#include <thread>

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

bool waitForStopOrEnter(const volatile std::sig_atomic_t& flag) {
  // A thread of its own reads standard input (a console, a pipe or nothing), since no wait
  // covers every kind of handle. It touches only the counter and the event, which live as long
  // as the process, so it is left to end with the process.
  static std::atomic<long> linesRead{0};
  static long linesTaken = 0;
  static HANDLE lineEvent = [] {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread([event] {
      const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
      char text[4096];
      DWORD got = 0;
      while (input && input != INVALID_HANDLE_VALUE &&
             ReadFile(input, text, sizeof text, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
          if (text[i] != '\n') continue;
          ++linesRead;
          if (event) SetEvent(event);
        }
      }
    }).detach();
    return event;
  }();
  while (!flag) {
    if (linesRead.load() > linesTaken) {
      ++linesTaken;
      return true;
    }
    if (lineEvent)
      WaitForSingleObject(lineEvent, 1000);
    else
      Sleep(1000);
  }
  return false;
}

void installStopHandler(void (*handler)(int)) {
  g_handler = handler;
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
  SetConsoleCtrlHandler(consoleControl, TRUE);
}

}  // namespace brellow
