#pragma once
// The brellow-bridge program under test, run as a child process (Linux only). Each run gets a
// temporary folder of its own holding the bridge's data folder, the first folder of its
// VST3_PATH (where "install" writes) and its console output; the folder goes when it stops.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace brellow::bench {

struct BridgeLaunch {
  std::string program;       // path of brellow-bridge
  bool mock = false;         // --mock: built-in processors in every slot
  bool pickPort = false;     // pick a free port here and pass it, instead of --port 0
  double startSeconds = 60;  // longest wait for the console's "Press Ctrl+C to stop."
};

// The bridge's memory in MB (MiB) from /proc/<pid>/status; negative when unreadable.
struct BridgeMemory {
  double rssMb = -1;  // VmRSS: resident now
  double hwmMb = -1;  // VmHWM: the most resident so far
};

// Threads: one thread uses an object at a time.
class BridgeProgram {
 public:
  BridgeProgram() = default;
  // stop().
  ~BridgeProgram();
  BridgeProgram(const BridgeProgram&) = delete;
  BridgeProgram& operator=(const BridgeProgram&) = delete;

  // Starts the program with `--port P --data-dir <tmp>/data [--mock]` and
  // VST3_PATH=<tmp>/vst3:/usr/lib/vst3, and waits until its console has shown the prompt. The
  // port comes from the console ("Listening on port N"), or is the one picked here with
  // `pickPort`. false with `error` set when it does not start, exits, or shows port 0.
  bool start(const BridgeLaunch& launch, std::string& error);

  // Sends SIGINT and waits for the program (SIGKILL after 15 s), then deletes the folder.
  // Returns how it ended ("exit 0", "signal 9", ...), empty when it was not running.
  std::string stop();

  // true while the process has not ended (it is reaped here when it has).
  bool alive();
  // How the process ended, once alive() has been false; empty before.
  const std::string& ending() const { return ending_; }

  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  // The first folder of the bridge's VST3_PATH.
  std::string vst3Folder() const { return root_ + "/vst3"; }

  // utime + stime of all its threads so far, and of its child processes (the plug-in host
  // processes: those running now and those ended), in seconds (/proc); negative when unreadable.
  double cpuSeconds() const;
  BridgeMemory memory() const;
  // The last `bytes` bytes the program wrote to standard error.
  std::string errorTail(std::size_t bytes) const;

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string root_;  // the temporary folder
  std::string ending_;
};

}  // namespace brellow::bench
