#pragma once
// Console set-up and program arguments, per platform.

#include <csignal>
#include <string>
#include <vector>

namespace brellow {

// Prepares standard output for UTF-8 text (the console's code page on Windows).
void prepareConsole();

// The program's arguments as UTF-8, the program name first.
std::vector<std::string> programArguments(int argc, char** argv);

// Installs `handler` for SIGINT and SIGTERM (and, on Windows, console close events).
void installStopHandler(void (*handler)(int));

// Waits until `flag` is set (by the stop handler), then returns false; or until the user
// presses Enter on the console, then returns true (call again to go on waiting). Checks the
// flag at least once a second; on POSIX a stop signal also wakes the wait at once. Standard
// input that ends (or is no console, like /dev/null) is no longer watched; on POSIX it is not
// read while the program runs in the background of its terminal.
bool waitForStopOrEnter(const volatile std::sig_atomic_t& flag);

}  // namespace brellow
