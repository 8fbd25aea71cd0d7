#include "tests/support/virtual_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace brellow::test {

VirtualDisplay::VirtualDisplay() {
  int ready[2];
  if (pipe(ready) != 0) return;
  // Xvfb writes the display number it chose to the descriptor once it accepts connections.
  // -noreset: when its last client leaves, an X server resets and drops every client still
  // connecting, such as the next editor a test opens right after closing the last one.
  const std::string fd = std::to_string(ready[1]);
  std::vector<std::string> args = {"Xvfb",     "-displayfd", fd,  "-nolisten",   "tcp",
                                   "-noreset", "-screen",    "0", "1280x1024x24"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    return;
  }
  std::string number;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (number.empty()) {  // the server did not come up
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return;
  }
  pid_ = pid;
  name_ = ":" + number;
  display_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
}

VirtualDisplay::~VirtualDisplay() {
  display_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace brellow::test
