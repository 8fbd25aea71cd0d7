#include "app/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/text.h"

namespace brellow {

namespace {

// Reads a port the way the C library reads a base-10 integer: leading white space and a sign
// accepted, conversion stops at the first non-digit; the low 16 bits are kept, so 70000 gives
// 4464 and -1 gives 65535. False when no digit can be read or the value does not fit 32 bits.
bool parsePort(const std::string& text, std::uint16_t& port) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  port = static_cast<std::uint16_t>(static_cast<unsigned long long>(value) & 0xFFFFu);
  return true;
}

// A whole number of digits only, within [low, high].
bool parseInt(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoi(text);
  return value >= low && value <= high;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, CommandLine& out,
                             std::string& errorLine) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--port" && hasValue) {
      const std::string& value = args[++i];
      if (!parsePort(value, out.options.port)) {
        errorLine = "Invalid port: " + printable(value) + "\n";
        return ParseResult::Error;
      }
    } else if (arg == "--mock") {
      out.options.mock = true;
    } else if (arg == "--scan") {
      out.scan = true;
    } else if (arg == "--scan-child") {
      out.scanChild = true;
    } else if (arg == "--host-block-limit-ms" && hasValue) {
      // Internal: tests on a busy machine give healthy hosts more time than a hung one gets.
      const std::string& value = args[++i];
      int ms = 0;
      if (!parseInt(value, 1, 3'600'000, ms)) {
        errorLine = "Invalid block limit: " + printable(value) + "\n";
        return ParseResult::Error;
      }
      out.options.hostBlockLimit = std::chrono::milliseconds(ms);
    } else if (arg == "--selftest") {
      out.selftest = true;
    } else if (arg == "--data-dir" && hasValue) {
      out.options.dataDir = args[++i];
    } else if (arg == "--tls-cert" && hasValue) {
      out.options.tls.certificateFile = args[++i];
    } else if (arg == "--tls-key" && hasValue) {
      out.options.tls.keyFile = args[++i];
    } else if (arg == "--certificate-address" && hasValue) {
      // Internal: tests stand a loopback address in for an address the PC gains on a network,
      // which the server certificate must then name.
      out.options.tls.extraAddresses.push_back(args[++i]);
    } else if (arg == "--no-tls") {
      out.options.tls.enabled = false;
    } else if (arg == "--preset" && hasValue) {
      out.preset = args[++i];
    } else if (arg == "--help" || arg == "-h") {
      return ParseResult::Help;
    } else {
      errorLine = "Unknown option: " + printable(arg) + "\n";
      return ParseResult::Error;
    }
  }
  const TlsOptions& tls = out.options.tls;
  if (tls.certificateFile.empty() != tls.keyFile.empty()) {
    errorLine = "--tls-cert and --tls-key go together\n";
    return ParseResult::Error;
  }
  if (!tls.enabled && !tls.certificateFile.empty()) {
    errorLine = "--no-tls cannot go with --tls-cert and --tls-key\n";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

void printUsage(std::ostream& out, const std::string& argv0) {
  out << "Usage: " << printable(argv0) << " [options]\n"
      << "  --port N     WebSocket port (default 8765)\n"
      << "  --mock       built-in DSP for every slot (no real VST3s)\n"
      << "  --selftest   run the chain self-test and exit\n"
      << "  --scan       list installed VST3 plugins and exit\n"
      << "  --preset X   preset for --selftest: podcast (default) or beats\n"
      << "  --data-dir D directory for paired_clients.json (default .)\n"
      << "  --tls-cert F --tls-key K\n"
      << "               serve wss:// and https:// with your own certificate (PEM)\n"
      << "  --no-tls     serve ws:// and http:// only\n";
}

}  // namespace brellow
