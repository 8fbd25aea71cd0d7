#pragma once
// The real brellow-bridge program in server mode, started for a benchmark (POSIX only).

#include <cstdio>
#include <string>

namespace brellow::bench {

class BridgeProcess {
 public:
  // Starts `program` on a port the system picks (read from its console), with a fresh data
  // folder, and waits until it listens. On failure, running() is false and error() says why.
  explicit BridgeProcess(const std::string& program);
  // Stops it with SIGINT and waits for it.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  unsigned short port() const { return port_; }

 private:
  int pid_ = -1;
  unsigned short port_ = 0;
  std::FILE* console_ = nullptr;  // the program's standard output
  std::string dataDir_;
  std::string error_;
};

}  // namespace brellow::bench
