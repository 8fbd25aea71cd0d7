// Child processes on Linux: fork and execv, a pipe for the child's output, a socket pair for its
// input (sent with MSG_NOSIGNAL: a child that has gone raises no SIGPIPE in this process), poll
// for the time limits, and a pidfd that tells when the child has ended. A mutex keeps kill() and
// running() on other threads from naming a process id that wait() has reaped (and the system
// may have given to another process).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
#include <mutex>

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

// What the child does between fork and exec, all made before fork.
struct ChildSetup {
  int input = -1;   // becomes its standard input
  int output = -1;  // becomes its standard output and error
  int report = -1;  // where a failure's errno goes
  pid_t parent = 0;
  char* const* argv = nullptr;
  const int* inherit = nullptr;  // descriptors kept open across exec
  std::size_t inheritCount = 0;
  bool background = false;
  bool endWithStartingThread = true;
};

// In the child: reports errno to the parent through `report` and exits with 127.
[[noreturn]] void failChild(int report) {
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls. Makes `input` and `output`
// its standard input and output (and error), marks every other descriptor but the inherited
// ones close-on-exec, and runs `argv`. On failure writes errno to `report` and exits with 127.
[[noreturn]] void becomeChild(const ChildSetup& setup) {
  // A process group of its own: the terminal's Ctrl+C is for the parent.
  ::setpgid(0, 0);
  if (setup.endWithStartingThread) {
    // Ends with the thread that started it, even when that thread's process is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parent) ::_exit(127);  // the parent has gone already
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the parent's thread may block signals
  if (setup.background) {
    // A real-time policy of the starting thread would make the niceness meaningless.
    const int policy = ::sched_getscheduler(0);
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
      const sched_param normal{};
      ::sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    (void)::nice(10);
  }

  // Above 2 first, so that dup2 cannot overwrite one of them on its way.
  const int in = ::fcntl(setup.input, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(setup.output, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
    failChild(setup.report);
  // Whatever this process has open (sockets, files, other children's pipes) stays behind.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // But these go on, under the same numbers.
  for (std::size_t i = 0; i < setup.inheritCount; ++i)
    if (::fcntl(setup.inherit[i], F_SETFD, 0) != 0) failChild(setup.report);
  ::execv(setup.argv[0], setup.argv);
  failChild(setup.report);
}

}  // namespace

struct ChildProcess::Handles {
  // Guards `pid` and `reaped` between the driving thread and kill(), running() and pid() on
  // others: the driving thread changes them only while holding it.
  std::mutex lock;
  pid_t pid = -1;
  bool reaped = false;

  Exit ended;               // once reaped
  UniqueFd input;           // our end of the child's standard input; closed once it ends
  UniqueFd output;          // our end of its output pipe; closed once it has ended
  UniqueFd pidfd;           // readable once the child has ended; invalid on kernels without pidfds
  std::string pending;      // start()'s input
  std::size_t written = 0;  // bytes of `pending` sent
  bool keepInputOpen = false;
  std::string early;  // output read while write() waited, for the next read()

  enum class Sent { all, blocked, broken };

  // Sends bytes [done, size) of `data` as far as the socket takes them now, advancing `done`.
  Sent send(const char* data, std::size_t size, std::size_t& done) {
    while (done < size) {
      const ssize_t n = ::send(input.get(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Sent::blocked;
      } else {
        return Sent::broken;  // the child no longer reads
      }
    }
    return Sent::all;
  }

  void closeInput() {
    input.close();
    pending = std::string();
    written = 0;
  }

  // Sends what the socket takes now of start()'s input; closes the input when all is sent
  // (unless it stays open) or the child no longer reads.
  void feed() {
    if (!input.valid()) return;
    const Sent sent = send(pending.data(), pending.size(), written);
    if (sent == Sent::blocked) return;
    if (sent == Sent::broken || !keepInputOpen) {
      closeInput();
    } else {
      pending = std::string();
      written = 0;
    }
  }

  // True once the child has ended (a look that does not block). The driving thread.
  bool hasEnded() {
    if (pid <= 0 || reaped) return true;
    if (pidfd.valid()) {
      pollfd fd{pidfd.get(), POLLIN, 0};
      return ::poll(&fd, 1, 0) > 0;
    }
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  // Reads what the output pipe holds now into `out`; closes the pipe at its end. True when
  // bytes came.
  bool receive(std::string& out) {
    char buffer[16384];
    const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) output.close();
    return false;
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
                          const Options& options, std::string& error) {
  // Everything the child needs is made before fork: after it, the child may not allocate.
  std::vector<int> inherit;
  for (const std::intptr_t value : options.inherit) {
    if (value == -1) continue;  // nothing to pass (a WordSignal's handle)
    if (value <= 2 || value > INT_MAX) {
      error = "cannot hand on descriptor " + std::to_string(value) + ": not one above 2";
      return false;
    }
    const int fd = static_cast<int>(value);
    if (::fcntl(fd, F_GETFD) < 0) {
      error = "cannot hand on descriptor " + std::to_string(fd) + ": " + errnoText(errno);
      return false;
    }
    inherit.push_back(fd);
  }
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

  const ChildSetup setup{.input = inputChild.get(),
                         .output = outputWrite.get(),
                         .report = reportWrite.get(),
                         .parent = ::getpid(),
                         .argv = argv.data(),
                         .inherit = inherit.data(),
                         .inheritCount = inherit.size(),
                         .background = options.background,
                         .endWithStartingThread = options.endWithStartingThread};
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = "cannot start a process: " + errnoText(errno);
    return false;
  }
  if (pid == 0) becomeChild(setup);

  inputChild.close();
  outputWrite.close();
  reportWrite.close();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = "cannot run " + command[0] + ": " + errnoText(code);
    return false;
  }

  Handles& h = *handles_;
  {
    const std::lock_guard<std::mutex> guard(h.lock);
    h.pid = pid;
  }
  setNonBlocking(outputRead.get());
  setNonBlocking(inputOurs.get());
  h.output = std::move(outputRead);
  h.input = std::move(inputOurs);
  // Through syscall(): the C library's header lacks C linkage for it in some versions.
  h.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  h.pending = std::move(input);
  h.keepInputOpen = options.keepInputOpen;
  h.feed();
  return true;
}

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  Handles& h = *handles_;
  if (h.input.valid() && h.hasEnded()) h.closeInput();  // also when something else keeps it open
  const Clock::time_point deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  for (;;) {
    h.feed();  // start()'s input goes first
    if (!h.input.valid()) return false;
    if (h.pending.empty()) {
      const Handles::Sent result = h.send(bytes.data(), bytes.size(), sent);
      if (result == Handles::Sent::all) return true;
      if (result == Handles::Sent::broken) break;
    }
    if (Clock::now() >= deadline) break;
    // Room in the input, output to keep, or the child's end.
    pollfd fds[3] = {{h.input.get(), POLLOUT, 0}};
    nfds_t count = 1;
    const nfds_t outputAt = h.output.valid() ? count++ : 0;
    if (outputAt) fds[outputAt] = {h.output.get(), POLLIN, 0};
    const nfds_t pidAt = h.pidfd.valid() ? count++ : 0;
    if (pidAt) fds[pidAt] = {h.pidfd.get(), POLLIN, 0};

    const int ready = pollUntil(fds, count, deadline);
    if (ready <= 0) break;  // time-out (or a poll failure)
    if (outputAt && fds[outputAt].revents) h.receive(h.early);
    if (pidAt && fds[pidAt].revents) break;  // the child has ended
  }
  h.closeInput();
  return false;
}

void ChildProcess::closeInput() {
  Handles& h = *handles_;
  h.keepInputOpen = false;
  h.feed();
}

ChildProcess::Output ChildProcess::read(std::string& out, std::chrono::milliseconds timeout) {
  Handles& h = *handles_;
  if (!h.early.empty()) {
    out += h.early;
    h.early = std::string();
    return Output::data;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  while (h.output.valid()) {
    pollfd fds[3] = {{h.output.get(), POLLIN, 0}};
    nfds_t count = 1;
    const nfds_t inputAt = h.input.valid() && h.written < h.pending.size() ? count++ : 0;
    if (inputAt) fds[inputAt] = {h.input.get(), POLLOUT, 0};
    const nfds_t pidAt = h.pidfd.valid() ? count++ : 0;
    if (pidAt) fds[pidAt] = {h.pidfd.get(), POLLIN, 0};

    const int ready = pollUntil(fds, count, deadline);
    if (ready < 0) break;
    if (ready == 0) return Output::timedOut;
    if (inputAt && fds[inputAt].revents) h.feed();
    if (fds[0].revents) {
      if (h.receive(out)) return Output::data;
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

bool ChildProcess::running() {
  Handles& h = *handles_;
  const std::lock_guard<std::mutex> guard(h.lock);
  if (h.pid <= 0 || h.reaped) return false;
  // WNOWAIT: an ended child stays a zombie for wait() to reap.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(h.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

void ChildProcess::kill() {
  Handles& h = *handles_;
  const std::lock_guard<std::mutex> guard(h.lock);
  // Not reaped yet, so the process id still names our child.
  if (h.pid > 0 && !h.reaped) ::kill(h.pid, SIGKILL);
}

long ChildProcess::pid() const {
  Handles& h = *handles_;
  const std::lock_guard<std::mutex> guard(h.lock);
  return h.pid > 0 ? h.pid : 0;
}

void crashQuietly() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

ChildProcess::Exit ChildProcess::wait() {
  Handles& h = *handles_;
  if (h.pid <= 0 || h.reaped) return h.ended;
  // Waits without reaping, so that kill() on another thread never names a reaped id; reaps
  // under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(h.pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    const std::lock_guard<std::mutex> guard(h.lock);
    while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
    }
    h.reaped = true;
  }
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
