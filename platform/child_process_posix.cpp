// Child processes on Linux: fork and execv, a pipe for the child's output, a socket pair for its
// input (sent with MSG_NOSIGNAL: a child that has gone raises no SIGPIPE in this process), poll
// for the time limits, and a pidfd that tells when the child has ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace brellow {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: rounded up, never negative, at most INT_MAX.
int pollMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// poll, carrying on after a signal until `deadline`. The result of the last call.
int pollUntil(pollfd* fds, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    const int ready = ::poll(fds, count, pollMilliseconds(deadline));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string errnoText(int code) { return std::strerror(code); }

// In the child between fork and exec: only async-signal-safe calls. Makes `input` and `output`
// its standard input and output (and error), marks every other descriptor close-on-exec,
// and runs `argv`. On failure writes errno to `report` and exits with 127.
[[noreturn]] void becomeChild(int input, int output, int report, pid_t parent, char* const* argv) {
  // A process group of its own: the terminal's Ctrl+C is for the parent.
  ::setpgid(0, 0);
  // Ends with the thread that started it, even when that thread's process is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent has gone already
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the parent's thread may block signals

  // Above 2 first, so that dup2 cannot overwrite one of them on its way.
  const int in = ::fcntl(input, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(output, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  }
  // Whatever this process has open (sockets, files, other children's pipes) stays behind.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::execv(argv[0], argv);
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

struct ChildProcess::Handles {
  pid_t pid = -1;
  bool reaped = false;
  Exit ended;       // once reaped
  UniqueFd input;   // our end of the child's standard input; closed once all is written
  UniqueFd output;  // our end of its output pipe; closed once it has ended
  UniqueFd pidfd;   // readable once the child has ended; invalid on kernels without pidfds
  std::string pending;
  std::size_t written = 0;  // bytes of `pending` sent

  // Sends what the socket takes now; closes the input when all is sent or the child is gone.
  void feed() {
    while (input.valid() && written < pending.size()) {
      const ssize_t n = ::send(input.get(), pending.data() + written, pending.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        break;  // the child no longer reads
      }
    }
    input.close();
    pending = std::string();
  }
};

ChildProcess::ChildProcess() : handles_(std::make_unique<Handles>()) {}

ChildProcess::~ChildProcess() {
  if (handles_->pid > 0 && !handles_->reaped) {
    kill();
    wait();
  }
}

bool ChildProcess::launch(const std::vector<std::string>& command, std::string input,
                          std::string& error) {
  // Everything the child needs is made before fork: after it, the child may not allocate.
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int outputPipe[2];
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
    error = "cannot make a pipe: " + errnoText(errno);
    return false;
  }
  UniqueFd outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
  int inputPair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) {
    error = "cannot make a socket pair: " + errnoText(errno);
    return false;
  }
  UniqueFd inputOurs(inputPair[0]), inputChild(inputPair[1]);
  int reportPipe[2];  // the child's errno when exec fails; closed by a successful exec
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    error = "cannot make a pipe: " + errnoText(errno);
    return false;
  }
  UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = "cannot start a process: " + errnoText(errno);
    return false;
  }
  if (pid == 0)
    becomeChild(inputChild.get(), outputWrite.get(), reportWrite.get(), parent, argv.data());

  handles_->pid = pid;
  inputChild.close();
  outputWrite.close();
  reportWrite.close();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    wait();
    error = "cannot run " + command[0] + ": " + errnoText(code);
    handles_ = std::make_unique<Handles>();
    return false;
  }

  setNonBlocking(outputRead.get());
  setNonBlocking(inputOurs.get());
  handles_->output = std::move(outputRead);
  handles_->input = std::move(inputOurs);
  // Through syscall(): the C library's header lacks C linkage for it in some versions.
  handles_->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  handles_->pending = std::move(input);
  handles_->feed();
  return true;
}

ChildProcess::Output ChildProcess::read(std::string& out, std::chrono::milliseconds timeout) {
  Handles& h = *handles_;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (h.output.valid()) {
    pollfd fds[3] = {{h.output.get(), POLLIN, 0}};
    nfds_t count = 1;
    const nfds_t inputAt = h.input.valid() ? count++ : 0;
    if (inputAt) fds[inputAt] = {h.input.get(), POLLOUT, 0};
    const nfds_t pidAt = h.pidfd.valid() ? count++ : 0;
    if (pidAt) fds[pidAt] = {h.pidfd.get(), POLLIN, 0};

    const int ready = pollUntil(fds, count, deadline);
    if (ready < 0) break;
    if (ready == 0) return Output::timedOut;
    if (inputAt && fds[inputAt].revents) h.feed();
    if (fds[0].revents) {
      char buffer[16384];
      const ssize_t n = ::read(h.output.get(), buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        return Output::data;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    } else if (pidAt && fds[pidAt].revents) {
      // The child has ended and the pipe holds nothing: whatever still keeps the pipe open (a
      // process the child started) is not waited for.
      break;
    }
  }
  h.output.close();
  return Output::ended;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  Handles& h = *handles_;
  if (h.pid <= 0 || h.reaped) return true;
  if (h.pidfd.valid()) {
    pollfd fd{h.pidfd.get(), POLLIN, 0};
    return pollUntil(&fd, 1, Clock::now() + timeout) > 0;
  }
  // Without a pidfd (kernels before 5.3): asks every 10 ms.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(h.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
      return true;
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 10);
  }
}

void ChildProcess::kill() {
  // Not reaped yet, so the process id still names our child.
  if (handles_->pid > 0 && !handles_->reaped) ::kill(handles_->pid, SIGKILL);
}

void crashQuietly() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

ChildProcess::Exit ChildProcess::wait() {
  Handles& h = *handles_;
  if (h.pid <= 0 || h.reaped) return h.ended;
  int status = 0;
  while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
  }
  h.reaped = true;
  h.pidfd.close();
  if (WIFSIGNALED(status)) {
    h.ended.abnormal = true;
    h.ended.text = "signal " + std::to_string(WTERMSIG(status));
  } else {
    h.ended.text = "exit code " + std::to_string(WEXITSTATUS(status));
  }
  return h.ended;
}

}  // namespace brellow
