// Brellow VST Bridge: entry point. Parses the command line, prints the banner and runs one of
// the three modes (plug-in scan, self-test, bridge server), or works as the scan process or a
// plug-in host process of another instance.

#include <iostream>

#include "app/command_line.h"
#include "app/console.h"
#include "app/modes.h"
#include "host/scan_child.h"
#include "platform/executable_path.h"
#include "platform/version.h"
#include "plugin_host/host_process.h"

int main(int argc, char** argv) {
  using namespace brellow;
  prepareConsole();
  const std::vector<std::string> args = programArguments(argc, argv);
  const std::string argv0 = args.empty() ? "brellow-bridge" : args[0];
  // A plug-in host process of another instance: its own arguments, never the usage.
  if (args.size() > 1 && args[1] == kPluginHostOption)
    return runPluginHost({args.begin() + 2, args.end()});

  CommandLine commandLine;
  std::string errorLine;
  switch (parseCommandLine({args.begin() + (args.empty() ? 0 : 1), args.end()}, commandLine,
                           errorLine)) {
    case ParseResult::Help:
      printUsage(std::cout, argv0);
      return 0;
    case ParseResult::Error:
      std::cerr << errorLine;
      printUsage(std::cout, argv0);
      return 2;
    case ParseResult::Run:
      break;
  }

  // The scan process prints nothing but its protocol lines.
  if (commandLine.scanChild) return runScanChild();
  // Scans load plug-in modules only in scan processes: this program again, with --scan-child.
  commandLine.options.scanCommand = {executablePath(), "--scan-child"};
  // A client's real plug-ins run in a host process of its own: this program again.
  commandLine.options.hostCommand = {executablePath(), kPluginHostOption};

  std::cout << "Brellow VST Bridge " << kVersion << "\n";
  if (commandLine.scan) return runScanMode(commandLine.options);
  if (commandLine.selftest) return runSelfTestMode(commandLine.options, commandLine.preset);
  return runServerMode(commandLine.options);
}
