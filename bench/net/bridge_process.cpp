#include "bench/net/bridge_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace brellow::bench {

namespace {

unsigned short freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

}  // namespace

BridgeProcess::BridgeProcess(const std::string& program) {
  char folder[] = "/tmp/brellow-bench-XXXXXX";
  if (!mkdtemp(folder)) {
    error_ = "cannot make a data folder";
    return;
  }
  dataDir_ = folder;
  port_ = freePort();
  int out[2];
  if (port_ == 0 || pipe(out) != 0) {
    error_ = "cannot prepare the bridge";
    return;
  }
  std::vector<std::string> args = {program, "--port", std::to_string(port_), "--data-dir",
                                   dataDir_};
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
  // The console block ends with the prompt once the bridge listens.
  FILE* console = fdopen(out[0], "r");
  char line[512];
  bool listening = false;
  while (!listening && std::fgets(line, sizeof line, console))
    listening = std::string(line) == "Press Ctrl+C to stop.\n";
  std::fclose(console);  // the bridge's later output goes nowhere
  if (!listening) {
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
  if (!dataDir_.empty()) {
    std::remove((dataDir_ + "/paired_clients.json").c_str());
    rmdir(dataDir_.c_str());
  }
}

}  // namespace brellow::bench
