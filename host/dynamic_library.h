#pragma once
// The platform's shared-library loader (dlopen or LoadLibrary), as one owned handle.

#include <string>

namespace brellow {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();  // unloads the library if one is open
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library file `path` (UTF-8). On failure returns false and sets `error` to the OS's
  // text.
  bool open(const std::string& path, std::string& error);

  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;

  // The platform handle (a dlopen handle or an HMODULE), null when closed.
  void* handle() const { return handle_; }

  void close();

 private:
  void* handle_ = nullptr;
};

// The module file inside a VST3 bundle folder for this machine's architecture
// (X.vst3/Contents/<arch>-linux/X.so, or X.vst3\Contents\x86_64-win\X.vst3 on Windows).
std::string bundleModulePath(const std::string& bundlePath);

// The module file to open for `path`: the one inside it when it is a bundle folder, else `path`.
std::string moduleFilePath(const std::string& path);

}  // namespace brellow
