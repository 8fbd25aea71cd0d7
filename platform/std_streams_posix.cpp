// The parent channel on POSIX: descriptor 0 read raw, descriptor 1 duplicated for the parent
// before descriptors 1 and 2 are pointed at the log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/std_streams.h"

namespace brellow {

namespace {
// Splits this process's output in two: takeParentChannel() keeps a duplicate of the original
// standard output in g_parent and puts the log under descriptors 1 and 2. It has to succeed before
// writeParentChannel() and parentChannelLogSize() have a descriptor to work on; until then both
// are -1. Reading goes straight to descriptor 0 and needs no such step.
int g_parent = -1;  // the kept standard output
int g_log = -1;
}  // namespace

bool takeParentChannel(const std::string& logPath, std::string& error) {
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) {
    error = "cannot open " + logPath + ": " + std::strerror(errno);
    return false;
  }
  // Text still buffered would otherwise come out after the switch and land in the log.
  std::fflush(stdout);
  std::fflush(stderr);
  // Takes the lowest free number from 3 up, so the copy never occupies a standard descriptor that
  // happens to be closed.
  const int parent = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (parent < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) {
    error = std::string("cannot redirect the output: ") + std::strerror(errno);
    if (parent >= 0) ::close(parent);
    ::close(log);
    return false;
  }
  g_parent = parent;
  g_log = log;
  return true;
}

long readParentChannel(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, size);
    // Only an interrupted read is repeated; a short count goes back to the caller as it is.
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

bool writeParentChannel(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(g_parent, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // A write may take only a part: with 4 of 10 bytes written, the next round offers the
    // remaining 6.
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

long long parentChannelLogSize() {
  struct stat info {};
  return g_log >= 0 && ::fstat(g_log, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

}  // namespace brellow
