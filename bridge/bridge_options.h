#pragma once
// Start-up options of the bridge, built from the command line.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/session_table.h"
#include "bridge/tls_setup.h"

namespace brellow {

struct BridgeOptions {
  std::uint16_t port = 8765;              // TCP port, all IPv4 interfaces
  std::string dataDir = ".";              // folder of paired_clients.json
  std::vector<std::string> extraFolders;  // scanned after the standard VST3 folders
  bool mock = false;                      // built-in DSP in every chain slot
  double sampleRate = 48000.0;            // Hz, until a client names its own
  int blockSize = 512;                    // frames, the largest block plug-ins are prepared for
  // Runs the scan process: this program and its internal option (see ScanOptions::childCommand).
  std::vector<std::string> scanCommand;
  // Runs a plug-in host process (see HostSetup::command). Empty: chains of real plug-ins are
  // hosted in the bridge's own process.
  std::vector<std::string> hostCommand;
  // How long a host process may take over one block before it counts as hung.
  std::chrono::milliseconds hostBlockLimit{1000};
  // How long and how many sessions of paired devices wait for their device after a dropped
  // connection.
  SessionTable::Limits sessions;
  // The secure side (wss:// and https:// on the same port).
  TlsOptions tls;
};

}  // namespace brellow
