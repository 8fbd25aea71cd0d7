// The child process of the platform tests. The first argument chooses what it does:
//   echo                     copies its standard input to its output until the input ends
//   silent                   reads its standard input until it ends, writes nothing
//   idle                     never reads its input; runs until killed
//   exit                     ends at once with exit code 3
//   close-input              closes its standard input, writes "closed\n", runs until killed
//   info                     writes "pid <id>\npriority <niceness or priority class>\n"
//   peek <size> <handle>...  (POSIX: first writes "fds <its open descriptors>\n") maps each
//                            inherited shared memory and writes "peek <its text>\n", or
//                            "peek unmapped\n" when it cannot
//   double <memory> <request signal> <reply signal>
//                            doubles blocks of samples in the shared memory (see
//                            shared_block.h) until told to quit (0) or no request comes
//                            within 30 s (exit code 2)
// Anything else: exit code 64.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shared_memory.h"
#include "platform/shared_word.h"
#include "tests/platform/shared_block.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using brellow::test::SharedBlock;

#ifdef _WIN32
int readInput(char* buffer, unsigned size) { return _read(0, buffer, size); }
void writeOutput(const char* data, std::size_t size) {
  while (size > 0) {
    const int n = _write(1, data, static_cast<unsigned>(size));
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
void closeInput() { _close(0); }
[[noreturn]] void idle() {
  for (;;) Sleep(INFINITE);
}
long priority() { return static_cast<long>(GetPriorityClass(GetCurrentProcess())); }
long processId() { return static_cast<long>(GetCurrentProcessId()); }
#else
int readInput(char* buffer, unsigned size) {
  ssize_t n;
  do {
    n = ::read(0, buffer, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}
void writeOutput(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
void closeInput() { ::close(0); }
[[noreturn]] void idle() {
  for (;;) ::pause();
}
long priority() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, 0);
}
long processId() { return static_cast<long>(::getpid()); }
#endif

void writeText(const std::string& text) { writeOutput(text.data(), text.size()); }

std::intptr_t handleArgument(const char* text) {
  return static_cast<std::intptr_t>(std::strtoll(text, nullptr, 10));
}

int peek(int argc, char** argv) {
#ifndef _WIN32
  // Before anything of this program's own is open.
  std::string fds = "fds";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      fds += ' ';
      fds += entry->d_name;
    }
    ::closedir(dir);
  }
  writeText(fds + "\n");
#endif
  const std::size_t size = std::strtoull(argv[2], nullptr, 10);
  for (int i = 3; i < argc; ++i) {
    brellow::SharedMemory memory;
    std::string error;
    if (!memory.open(handleArgument(argv[i]), size, error)) {
      writeText("peek unmapped\n");
      continue;
    }
    const char* text = static_cast<const char*>(memory.data());
    writeText("peek " + std::string(text, strnlen(text, size)) + "\n");
  }
  return 0;
}

int doubleBlocks(char** argv) {
  brellow::SharedMemory memory;
  brellow::WordSignal request, reply;
  std::string error;
  if (!memory.open(handleArgument(argv[2]), sizeof(SharedBlock), error) ||
      !request.open(handleArgument(argv[3]), error) ||
      !reply.open(handleArgument(argv[4]), error)) {
    writeText(error + "\n");
    return 1;
  }
  auto& block = *static_cast<SharedBlock*>(memory.data());
  std::uint32_t last = 0;
  for (;;) {
    const std::uint32_t now = request.waitWhile(block.request, last, std::chrono::seconds(30));
    if (now == last) return 2;
    if (now == brellow::test::kQuit) return 0;
    for (std::uint32_t i = 0; i < block.frames; ++i) block.samples[i] *= 2;
    reply.store(block.reply, now);
    last = now;
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  char buffer[65536];
  if (mode == "echo") {
    for (int n; (n = readInput(buffer, sizeof buffer)) > 0;)
      writeOutput(buffer, static_cast<std::size_t>(n));
    return 0;
  }
  if (mode == "silent") {
    while (readInput(buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  if (mode == "idle") idle();
  if (mode == "exit") return 3;
  if (mode == "close-input") {
    closeInput();
    writeText("closed\n");
    idle();
  }
  if (mode == "info") {
    writeText("pid " + std::to_string(processId()) + "\npriority " + std::to_string(priority()) +
              "\n");
    return 0;
  }
  if (mode == "peek" && argc >= 3) return peek(argc, argv);
  if (mode == "double" && argc == 5) return doubleBlocks(argv);
  return 64;
}
