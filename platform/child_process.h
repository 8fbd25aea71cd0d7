#pragma once
// A program started by this one, with its standard input fed from a string and its standard
// output and error read back through one pipe, with time limits.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brellow {

// One child process. The object owns the process and every handle to it: destruction kills a
// child that is still running, reaps it and closes the pipes, so no child outlives the object.
// Not thread-safe: one thread drives an object from start to end.
class ChildProcess {
 public:
  // How a child ended.
  struct Exit {
    // True when the system ended it: a signal on POSIX (also SIGKILL from kill()), an exception
    // code (0xC0000000 and above) on Windows. False when it returned or called exit.
    bool abnormal = false;
    // "signal 11", "exit code 3" (POSIX); "exit code 0xC0000005" (Windows, in hex).
    std::string text;
  };

  // What read() brought.
  enum class Output {
    data,     // bytes were appended to the caller's string
    ended,    // no more output will come: the pipe closed, or the child ended
    timedOut  // nothing within the time limit
  };

  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program file `command[0]` (UTF-8, not looked up in PATH) with the arguments
  // `command[1..]`. Its standard input delivers `input` and then ends; its standard output and
  // standard error write to the same pipe. It inherits no other handle or descriptor of this
  // process (sockets, files, other children's pipes). A Ctrl+C on the console does not reach it
  // (POSIX: a process group of its own; Windows: no console), and on Linux it is killed when the
  // thread that started it ends. False with the reason in `error` when the program cannot be
  // started; the object then holds nothing. Call once.
  bool start(const std::vector<std::string>& command, std::string input, std::string& error);

  // Waits up to `timeout` for the child's output, meanwhile feeding it the rest of its input.
  // Returns data as soon as some arrived (appended to `out`), ended once the pipe is closed or
  // the child has ended and all its output has been read, timedOut otherwise.
  Output read(std::string& out, std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the child to end; true once it has (wait() then returns at once).
  bool waitForExit(std::chrono::milliseconds timeout);

  // Ends the child at once (SIGKILL, TerminateProcess). Harmless once it has ended.
  void kill();

  // Waits for the child to end, reaps it and tells how it ended. Blocks as long as the child
  // runs: call it after ended, waitForExit or kill().
  Exit wait();

 private:
  // start() for a command with a program name.
  bool launch(const std::vector<std::string>& command, std::string input, std::string& error);

  struct Handles;  // the platform's process and pipe handles
  std::unique_ptr<Handles> handles_;
};

// For a child whose crashes its parent reports: from now on a crash of this process ends it at
// once, without a crash dialog that would wait for a user (Windows) and without a core file
// (POSIX).
void crashQuietly();

}  // namespace brellow
