#include "host/scan_child.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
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

// One protocol line, in one write: standard output is unbuffered here.
void emit(ScanLine::Kind kind, std::string_view text = {}) {
  const std::string line = formatScanLine(kind, text);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Loads the module at `path`, lists its audio classes and unloads it again.
void scanModule(const std::string& path) {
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
    if (!module) return;  // not a loadable module: passed over
    for (const ClassInfo& info : module->classInfos())
      if (info.category == kVstAudioEffectClass) emit(ScanLine::Kind::audioClass, info.name);
  } catch (const std::exception& e) {  // the module's own exception, from its entry or factory
    emit(ScanLine::Kind::error, utf8Prefix(e.what(), kMaxMessageBytes));
  } catch (...) {  // one of a type of the module's own
    emit(ScanLine::Kind::error, "an exception of a type other than std::exception");
  }
}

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
    emit(ScanLine::Kind::begin);
    scanModule(path);
    emit(ScanLine::Kind::end);
  }
  return 0;
}

}  // namespace brellow
