#include "host/scan_child.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/dynamic_library.h"
#include "host/module.h"
#include "host/scan_protocol.h"
#include "platform/child_process.h"
#include "platform/text.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"

namespace brellow {

namespace {

// The longest exception message passed on, in bytes.
constexpr std::size_t kMaxMessageBytes = 1024;

// What the scan of one module found.
struct ModuleResult {
  bool hasFactory = false;  // the module loaded and gave its factory
  std::vector<std::string> audioClasses;
  std::optional<std::string> exception;  // the message of the exception it threw
};

// Loads the module at `path`, lists its audio classes and unloads it again. Nothing of the
// module runs any more when this returns (unless a thread of its own outlives it).
ModuleResult scanModule(const std::string& path) {
  ModuleResult result;
  // The module's file stays loaded until its exception, if it throws one, has been handled: the
  // exception object's type and message live in the module's code, and Module::create unloads
  // the module while the exception leaves it. (A file that cannot be loaded here fails in
  // Module::create the same way.)
  DynamicLibrary pin;
  std::string pinError;
  pin.open(moduleFilePath(path), pinError);
  try {
    std::string error;
    std::shared_ptr<Module> module = Module::create(path, error);
    if (!module) return result;  // not a loadable module: passed over
    result.hasFactory = true;
    for (const ClassInfo& info : module->classInfos())
      if (info.category == kVstAudioEffectClass) result.audioClasses.push_back(info.name);
  } catch (const std::exception& e) {  // the module's own exception, from its entry or factory
    result.exception = utf8Prefix(e.what(), kMaxMessageBytes);
  } catch (...) {  // one of a type of the module's own
    result.exception = "an exception of a type other than std::exception";
  }
  return result;
}

// The protocol lines of one module's answer, from its factory line to its end line, for one
// write: standard output is unbuffered here.
std::string answerLines(const ModuleResult& result) {
  std::string lines;
  if (result.exception) {
    lines += formatScanLine(ScanLine::Kind::error, *result.exception);
  } else if (result.hasFactory) {
    lines += formatScanLine(ScanLine::Kind::factory);
    for (const std::string& name : result.audioClasses)
      lines += formatScanLine(ScanLine::Kind::audioClass, name);
  }
  return lines + formatScanLine(ScanLine::Kind::end);
}

void write(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

}  // namespace

int runScanChild() {
  crashQuietly();  // the parent reports a module's crash
  // Unbuffered, so that the protocol lines and a module's own output reach the pipe in the order
  // they were written, also when the module crashes (the Windows C runtime buffers standard
  // error too when it is a pipe).
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(unescapeScanText(line));
  }
  for (const std::string& path : paths) {
    write(formatScanLine(ScanLine::Kind::begin));
    // The answer goes out only after the module is unloaded, so that nothing the module prints
    // can follow its factory line.
    write(answerLines(scanModule(path)));
  }
  return 0;
}

}  // namespace brellow
