// Module loading with dlopen, and the Linux VST3 entry convention.

#include <dlfcn.h>
#include <sys/utsname.h>

#include <filesystem>

#include "host/dynamic_library.h"
#include "host/module_entry.h"
#include "platform/utf8_path.h"

namespace brellow {

namespace {
// AddressSanitizer builds keep a plug-in module mapped after dlclose, so that a leak inside a
// plug-in's own code is reported under the plug-in's file name, apart from the host's. The
// module's exit function still runs when it is unloaded.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeepMapped = RTLD_NODELETE;
#else
constexpr int kKeepMapped = 0;
#endif
}  // namespace

DynamicLibrary::~DynamicLibrary() { close(); }

bool DynamicLibrary::open(const std::string& path, std::string& error) {
  close();
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | kKeepMapped);
  if (!handle_) {
    const char* text = dlerror();
    error = text ? text : "dlopen failed";
    return false;
  }
  return true;
}

void* DynamicLibrary::symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::close() {
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

std::string bundleModulePath(const std::string& bundlePath) {
  struct utsname names {};
  std::string arch = uname(&names) == 0 ? names.machine : "x86_64";
  const std::filesystem::path bundle = utf8ToPath(bundlePath);
  std::filesystem::path stem =
      bundle.filename().empty() ? bundle.parent_path().stem() : bundle.stem();
  return pathToUtf8(bundle / "Contents" / (arch + "-linux") / (pathToUtf8(stem) + ".so"));
}

bool enterModule(DynamicLibrary& library, std::string& error) {
  using EntryProc = bool (*)(void*);
  auto entry = reinterpret_cast<EntryProc>(library.symbol("ModuleEntry"));
  if (!entry) {
    error = "the module does not export ModuleEntry";
    return false;
  }
  if (!entry(library.handle())) {
    error = "ModuleEntry failed";
    return false;
  }
  return true;
}

void exitModule(DynamicLibrary& library) {
  using ExitProc = bool (*)();
  if (auto exitProc = reinterpret_cast<ExitProc>(library.symbol("ModuleExit"))) exitProc();
}

}  // namespace brellow
