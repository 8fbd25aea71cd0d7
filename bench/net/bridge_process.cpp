#include "bench/net/bridge_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace brellow::bench {

BridgeProcess::BridgeProcess(const std::string& program) {
  char folder[] = "/tmp/brellow-bench-XXXXXX";
  if (!mkdtemp(folder)) {
    error_ = "cannot make a data folder";
    return;
  }
  dataDir_ = folder;
  int out[2];
  if (pipe(out) != 0) {
    error_ = "cannot prepare the bridge";
    return;
  }
  // Port 0: the system picks a free port and the console names it.
  std::vector<std::string> args = {program, "--port", "0", "--data-dir", dataDir_};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    error_ = "cannot start " + program;
    return;
  }
  // The console block ends with the prompt once the bridge listens. The pipe stays open until
  // the bridge has ended, so that its later lines never meet a closed pipe.
  console_ = fdopen(out[0], "r");
  char line[512];
  bool listening = false;
  while (!listening && std::fgets(line, sizeof line, console_)) {
    unsigned port = 0;
    if (std::sscanf(line, "Listening on port %u (all interfaces)", &port) == 1)
      port_ = static_cast<unsigned short>(port);
    listening = std::string(line) == "Press Ctrl+C to stop.\n";
  }
  if (!listening || port_ == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error_ = program + " did not start listening";
    return;
  }
  pid_ = pid;
}

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
  }
  if (console_) std::fclose(console_);
  if (!dataDir_.empty()) {
    std::remove((dataDir_ + "/paired_clients.json").c_str());
    rmdir(dataDir_.c_str());
  }
}

}  // namespace brellow::bench
