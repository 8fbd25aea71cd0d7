#pragma once
// Command-line parsing and the usage text.

#include <ostream>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"

namespace brellow {

struct CommandLine {
  BridgeOptions options;
  bool scan = false;               // --scan: list plug-ins and exit (wins over --selftest)
  bool selftest = false;           // --selftest: run the chain self-test and exit
  std::string preset = "podcast";  // --preset X: the self-test's preset
  // --scan-child, internal and not in the usage: be the scan process of another instance
  // (wins over everything else; see runScanChild).
  bool scanChild = false;
};

enum class ParseResult {
  Run,    // options parsed: print the banner and run a mode
  Help,   // --help or -h: print the usage, exit 0
  Error,  // bad argument: print `errorLine` to standard error and the usage, exit 2
};

// Parses arguments 1..n (`args` excludes the program name), left to right. On Error,
// `errorLine` holds the line for standard error, including its line feed (the argument in it
// with its control characters escaped).
ParseResult parseCommandLine(const std::vector<std::string>& args, CommandLine& out,
                             std::string& errorLine);

// The seven usage lines, naming the program as `argv0` (control characters escaped).
void printUsage(std::ostream& out, const std::string& argv0);

}  // namespace brellow
