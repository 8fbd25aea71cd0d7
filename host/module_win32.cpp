// Module loading with LoadLibraryW, and the Windows VST3 entry convention.

#include <windows.h>

#include <filesystem>

#include "host/dynamic_library.h"
#include "host/module_entry.h"
#include "platform/utf8_path.h"
#include "platform/win32_text.h"

namespace brellow {

DynamicLibrary::~DynamicLibrary() { close(); }

bool DynamicLibrary::open(const std::string& path, std::string& error) {
  // A library that is already open is closed first, as its handle would otherwise be overwritten
  // and never freed.
  close();
  const std::wstring wide = utf8ToWide(path);
  HMODULE module = LoadLibraryW(wide.c_str());
  if (!module) {
    // The error code is read straight after the failed load, before another system call can
    // replace it.
    error = lastErrorText(GetLastError());
    return false;
  }
  handle_ = module;
  return true;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void DynamicLibrary::close() {
  if (handle_) {
    FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

std::string bundleModulePath(const std::string& bundlePath) {
  const std::filesystem::path bundle = utf8ToPath(bundlePath);
  // A trailing separator leaves filename() empty, so the name then comes from the parent: "X.vst3"
  // and "X.vst3/" both lead to the module X.vst3 under Contents and x86_64-win.
  const std::filesystem::path name =
      bundle.filename().empty() ? bundle.parent_path().filename() : bundle.filename();
  return pathToUtf8(bundle / "Contents" / "x86_64-win" / name);
}

bool enterModule(DynamicLibrary& library, std::string& error) {
  using InitProc = bool(PASCAL*)();
  // InitDll is optional: a module without it counts as entered, and only a false return is a
  // failure.
  if (auto init = reinterpret_cast<InitProc>(library.symbol("InitDll"))) {
    if (!init()) {
      error = "InitDll failed";
      return false;
    }
  }
  return true;
}

void exitModule(DynamicLibrary& library) {
  using ExitProc = bool(PASCAL*)();
  // The result is ignored, since the caller unloads the library either way.
  if (auto exitProc = reinterpret_cast<ExitProc>(library.symbol("ExitDll"))) exitProc();
}

}  // namespace brellow
