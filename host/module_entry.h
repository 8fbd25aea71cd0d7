#pragma once
// The platform's module entry convention, run around a VST3 module's factory.

#include <string>

namespace brellow {

class DynamicLibrary;

// Runs the module's entry function (ModuleEntry on Linux, InitDll on Windows when exported).
// Returns false and sets `error` when the function is missing where required or fails.
bool enterModule(DynamicLibrary& library, std::string& error);

// Runs the module's exit function (ModuleExit or ExitDll), if it exports one.
void exitModule(DynamicLibrary& library);

}  // namespace brellow
