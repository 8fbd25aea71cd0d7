/*
 * Runs a bridge as a child process and watches it through plain files and /proc. start() makes the
 * temporary folder, forks with standard output and error sent to files there, and polls the
 * console file until the prompt appears or the deadline passes. pid_ is positive just while there
 * is a child to reap: alive() and stop() reap it, note in ending_ how it ended and reset pid_.
 * stop() also deletes the folder, so errorTail() has to be called before it, while cpuSeconds()
 * and memory() need a child not yet reaped.
 */
#include "bench/common/bridge_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench/common/clock.h"

extern char** environ;

namespace brellow::bench {

namespace {

constexpr const char* kPrompt = "Press Ctrl+C to stop.\n";
constexpr const char* kListening = "Listening on port ";

// Binds port 0 so that the kernel picks a free port, then asks getsockname() which one it was. The
// socket is closed again before returning, so that the bridge can bind the number itself; 0 means
// failure.
unsigned short freeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(s);
  return port;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

void sleepMs(int ms) {
  // nanosleep() wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

}  // namespace

BridgeProgram::~BridgeProgram() { stop(); }

bool BridgeProgram::start(const BridgeLaunch& launch, std::string& error) {
  if (access(launch.program.c_str(), X_OK) != 0) {
    error = "cannot run " + launch.program + ": " + std::strerror(errno);
    return false;
  }
  char folder[] = "/tmp/brellow-streams-XXXXXX";
  if (!mkdtemp(folder)) {
    error = "cannot make a temporary folder";
    return false;
  }
  root_ = folder;
  const std::string dataDir = root_ + "/data";
  mkdir(dataDir.c_str(), 0700);
  mkdir(vst3Folder().c_str(), 0700);

  unsigned short picked = 0;
  if (launch.pickPort) {
    picked = freeLoopbackPort();
    if (picked == 0) {
      error = "cannot find a free port";
      return false;
    }
  }
  std::vector<std::string> args = {launch.program, "--port", std::to_string(picked), "--data-dir",
                                   dataDir};
  if (launch.mock) args.push_back("--mock");
  std::vector<std::string> env;
  // getenv() returns the first match, so an inherited VST3_PATH is dropped here, or it would hide
  // the one appended below.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VST3_PATH=", 10) != 0) env.push_back(*e);
  env.push_back("VST3_PATH=" + vst3Folder() + ":/usr/lib/vst3");
  // Everything the child needs is made before fork().
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string consolePath = root_ + "/console.txt";
  // O_CLOEXEC closes these descriptors at execve(); the copies that dup2() puts on 0, 1 and 2 do
  // not inherit the flag and stay open in the bridge.
  const int console = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errors =
      ::open((root_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (console < 0 || errors < 0 || nothing < 0) {
    error = "cannot make the console files";
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(nothing, 0);
    dup2(console, 1);
    dup2(errors, 2);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
    // If the benchmark ended between fork() and prctl(), the death signal will never come; a
    // changed parent pid shows this.
    if (getppid() != parent) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // Reached when execve() fails. _exit() skips the exit handlers and stdio buffers copied from
    // the parent, and start() then reports "exit 127".
    _exit(127);
  }
  ::close(console);
  ::close(errors);
  ::close(nothing);
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;

  // The console block ends with the prompt once the bridge listens.
  const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(launch.startSeconds * 1e9);
  std::string text;
  for (;;) {
    text = readFile(consolePath);
    if (text.find(kPrompt) != std::string::npos) break;
    if (!alive()) {
      // errorTail() is called before stop(), which deletes the folder holding stderr.txt.
      error = launch.program + " ended (" + ending_ + ") before listening: " + errorTail(400);
      stop();
      return false;
    }
    if (nowNs() > deadline) {
      error = launch.program + " did not show its prompt within " +
              std::to_string(static_cast<int>(launch.startSeconds)) + " s";
      stop();
      return false;
    }
    sleepMs(20);
  }
  const std::size_t at = text.find(kListening);
  // strtol() stops at the first character that is not a digit. -1 stands for a console without the
  // line, and fails the range check below when no port was picked here.
  const long shown = at == std::string::npos
                         ? -1
                         : std::strtol(text.c_str() + at + std::strlen(kListening), nullptr, 10);
  if (launch.pickPort) {
    port_ = picked;
  } else if (shown > 0 && shown <= 65535) {
    port_ = static_cast<unsigned short>(shown);
  } else {
    error = "the bridge's console shows port " + std::to_string(shown) +
            " for --port 0; run with --pick-port";
    stop();
    return false;
  }
  return true;
}

bool BridgeProgram::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG this returns 0 at once while the child runs, its pid when it has ended, and -1 on
  // an error, which is recorded as "lost".
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  ending_ = done == pid_ ? describeStatus(status) : std::string("lost");
  // Once reaped, the number may go to another process, so it must not be signalled or waited for
  // again.
  pid_ = -1;
  return false;
}

std::string BridgeProgram::stop() {
  std::string result = ending_;
  if (pid_ > 0) {
    kill(pid_, SIGINT);
    const std::int64_t deadline = nowNs() + 15'000'000'000;
    while (alive() && nowNs() < deadline) sleepMs(10);
    // alive() resets pid_ when it reaps the child, so a positive value here means that the 15 s
    // ran out.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      ending_ = "killed after 15 s (" + describeStatus(status) + ")";
      pid_ = -1;
    }
    result = ending_;
  }
  if (!root_.empty()) {
    // With an error_code, remove_all() reports a failed deletion here rather than throwing, which
    // matters as the destructor calls stop().
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    root_.clear();
  }
  return result;
}

namespace {

// utime + stime of process `pid`'s threads so far and those of its children that have ended and
// been reaped (cutime + cstime), in clock ticks; with `live`, also of its children that run
// now (its plug-in host processes), recursively. Negative when unreadable.
double cpuTicks(const std::string& pid, bool live) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  // The command name in parentheses may hold spaces: fields are counted after its ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 to 17 are the four times: 120, 30, 40 and 10 add up to 200 ticks.
  for (int number = 3; fields >> field && number <= 17; ++number)  // field 3 is the state
    if (number >= 14) ticks += static_cast<double>(std::strtoull(field.c_str(), nullptr, 10));
  if (!live) return ticks;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::istringstream children(readFile(task.path().string() + "/children"));
    std::string child;
    while (children >> child) {
      const double more = cpuTicks(child, true);
      // A child that ended since the listing was read gives -1 and is skipped.
      if (more > 0) ticks += more;
    }
  }
  return ticks;
}

}  // namespace

double BridgeProgram::cpuSeconds() const {
  if (pid_ <= 0) return -1;
  const double ticks = cpuTicks(std::to_string(pid_), true);
  return ticks < 0 ? -1 : ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

BridgeMemory BridgeProgram::memory() const {
  BridgeMemory memory;
  if (pid_ <= 0) return memory;
  std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // Both labels wanted are six characters long, so the number is read from after them; min()
    // keeps the start inside shorter lines. A value of 20480 kB gives 20 MB.
    const double kb = std::strtod(line.c_str() + std::min<std::size_t>(line.size(), 6), nullptr);
    if (line.rfind("VmRSS:", 0) == 0) memory.rssMb = kb / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) memory.hwmMb = kb / 1024.0;
  }
  return memory;
}

std::string BridgeProgram::errorTail(std::size_t bytes) const {
  if (root_.empty()) return std::string();
  std::string text = readFile(root_ + "/stderr.txt");
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace brellow::bench
