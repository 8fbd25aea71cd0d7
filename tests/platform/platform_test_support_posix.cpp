/*
 * Answers the tests' questions about descriptors, exit texts and niceness through fcntl,
 * /proc/self/fd and getpriority.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/platform/platform_test_support.h"

namespace brellow::test {

std::string exitText(int code) { return "exit code " + std::to_string(code); }

std::string killedText() { return "signal 9"; }

long openHandleCount() {
  long count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  // With 0, 1 and 2 open, the folder takes 3, so four entries are counted and 3 is returned.
  return count - 1;  // the folder's own
}

bool inheritable(std::intptr_t handle) {
  const int flags = ::fcntl(static_cast<int>(handle), F_GETFD);
  return flags >= 0 && !(flags & FD_CLOEXEC);
}

void makeInheritable(std::intptr_t handle) { ::fcntl(static_cast<int>(handle), F_SETFD, 0); }

std::intptr_t duplicate(std::intptr_t handle) {
  return ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 3);
}

std::intptr_t closedHandle() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  // The number stays unused only until the next open, which may be given it again.
  return fd;
}

bool runningUnderWine() { return false; }

long normalPriority() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, 0);
}

// Niceness 0 gives 10; 12 gives 19, the weakest priority, not 22.
long backgroundPriority() { return std::min(normalPriority() + 10, 19L); }

}  // namespace brellow::test
