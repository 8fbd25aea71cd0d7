#pragma once
// A program started by this one, with its standard input fed from a string (and, if asked, kept
// open for more) and its standard output and error read back through one pipe, with time
// limits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brellow {

// One child process. The object owns the process and every handle to it: destruction kills a
// child that is still running, reaps it and closes the pipes, so no child outlives the object.
//
// Threads: one thread drives an object (start, read, write, closeInput, waitForExit, wait, the
// destructor), one at a time. Besides, once start() has returned and until the destructor
// runs, any other thread may call kill(), running() and pid() at any moment, also while the
// driving thread is blocked in read(), write() or wait(): a watchdog ending a hung child. The
// blocked call then returns (ended, false, the exit) as it does when the child ends by itself.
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

  // How start() runs the child, beyond its command.
  struct Options {
    // Descriptors (POSIX) or HANDLE values (Windows, as std::intptr_t) of this process that the
    // child inherits under the same number or value, besides its standard ones: for shared
    // memory and wake-up events. They must be open; POSIX descriptors must be above 2; -1 (a
    // POSIX WordSignal's handle: nothing to pass) is skipped. Nothing else is inherited. They
    // stay this process's own: start() neither closes them nor leaves them inheritable by other
    // children.
    std::vector<std::intptr_t> inherit;
    // The child's standard input stays open after `input`; more goes with write(), and it
    // closes with closeInput() or the object.
    bool keepInputOpen = false;
    // Runs the child below the normal scheduling priority (POSIX: nice +10 from this process's
    // niceness, and the normal policy instead of a real-time one the starting thread may have;
    // Windows: BELOW_NORMAL_PRIORITY_CLASS): for background work such as the plug-in scan, so
    // that it never delays audio.
    bool background = false;
    // POSIX: the child is killed when the thread that started it ends (PR_SET_PDEATHSIG).
    // false: not tied to the thread; the child then notices this process's end by the end of
    // its standard input. Windows children are never tied to a thread.
    bool endWithStartingThread = true;
  };

  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program file `command[0]` (UTF-8, not looked up in PATH) with the arguments
  // `command[1..]`. Its standard input delivers `input` (fed while read() and write() wait) and
  // then ends, unless options.keepInputOpen; its standard output and standard error write to
  // the same pipe. It inherits no other handle or descriptor of this process (sockets, files,
  // other children's pipes) but those in options.inherit. A Ctrl+C on the console does not
  // reach it (POSIX: a process group of its own; Windows: no console). False with the reason in
  // `error` when the program cannot be started or a handle to inherit is not open; the object
  // then holds nothing. Call once.
  bool start(const std::vector<std::string>& command, std::string input, const Options& options,
             std::string& error);
  // start() with the default Options.
  bool start(const std::vector<std::string>& command, std::string input, std::string& error);

  // Writes `bytes` to the child's standard input (after what remains of start()'s `input`),
  // waiting at most `timeout` for the pipe to take them all; output that arrives meanwhile is
  // kept for read(), so that a child writing while it reads cannot block both. True once all
  // are in the pipe. False when the input is closed (closeInput(), no keepInputOpen), the child
  // has closed its input or ended, or on time-out; the input is then closed, and after a
  // time-out the child may have got part of `bytes` (the caller kills it).
  bool write(std::string_view bytes, std::chrono::milliseconds timeout);

  // Ends the child's standard input once what remains of start()'s `input` has gone (read()
  // feeds it). Harmless when it has ended already.
  void closeInput();

  // Waits up to `timeout` for the child's output, meanwhile feeding it the rest of start()'s
  // input. Returns data as soon as some arrived (appended to `out`; also output kept by
  // write()), ended once the pipe is closed or the child has ended and all its output has been
  // read, timedOut otherwise.
  Output read(std::string& out, std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the child to end; true once it has (wait() then returns at once).
  bool waitForExit(std::chrono::milliseconds timeout);

  // True while the child runs: a look that does not block and reaps nothing (wait() still tells
  // how it ended). False before start() and once it has ended. Any thread (see above).
  bool running();

  // Ends the child at once (SIGKILL, TerminateProcess). Harmless once it has ended. Any thread
  // (see above).
  void kill();

  // Waits for the child to end, reaps it and tells how it ended. Blocks as long as the child
  // runs: call it after ended, waitForExit or kill().
  Exit wait();

  // The child's process id: 0 before start(), then the id it had, also after it has ended.
  // Any thread (see above).
  long pid() const;

 private:
  // start() for a command with a program name.
  bool launch(const std::vector<std::string>& command, std::string input, const Options& options,
              std::string& error);

  struct Handles;  // the platform's process and pipe handles
  std::unique_ptr<Handles> handles_;
};

// For a child whose crashes its parent reports: from now on a crash of this process ends it at
// once, without a crash dialog that would wait for a user (Windows) and without a core file
// (POSIX).
void crashQuietly();

}  // namespace brellow
