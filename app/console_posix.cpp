// Console and signals on POSIX systems.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/console.h"

namespace brellow {

namespace {

void (*g_handler)(int) = nullptr;
int g_wakePipe[2] = {-1, -1};  // written by the signal handler, read by waitForStop

void onStopSignal(int signal) {
  const int saved = errno;
  if (g_handler) g_handler(signal);
  const char byte = 1;
  if (g_wakePipe[1] >= 0) (void)!write(g_wakePipe[1], &byte, 1);  // async-signal-safe
  errno = saved;
}

}  // namespace

void prepareConsole() {}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void installStopHandler(void (*handler)(int)) {
  g_handler = handler;
  if (g_wakePipe[0] < 0 && pipe(g_wakePipe) == 0) {
    for (int fd : g_wakePipe) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool waitForStopOrEnter(const volatile std::sig_atomic_t& flag) {
  static bool inputOpen = true;  // until standard input ends
  while (!flag) {
    // A program in the background of its terminal would be stopped by reading it.
    const bool watchInput =
        inputOpen && (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp());
    pollfd watched[2] = {{g_wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // EINTR just means: look at the flag.
    if (poll(watched, watchInput ? 2 : 1, 1000) <= 0 || !watchInput ||
        !(watched[1].revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    char text[4096];
    const ssize_t got = read(STDIN_FILENO, text, sizeof text);
    if (got <= 0) {
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) inputOpen = false;
      continue;
    }
    for (ssize_t i = 0; i < got; ++i)
      if (text[i] == '\n') return true;
  }
  return false;
}

}  // namespace brellow
