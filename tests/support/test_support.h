#pragma once
// Helpers shared by the unit tests: temporary folders, environment overrides and the project's
// fixture plug-in modules arranged as VST3 bundles.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brellow::test {

// A fresh, empty folder below the system's temporary folder, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The built fixture module file named `name` (e.g. "fx_basic").
std::filesystem::path fixtureModule(const std::string& name);

// Arranges fixture module `module` as the bundle folder `folder`/`bundleName` in this
// platform's layout, and returns the bundle's path.
std::filesystem::path installBundle(const std::filesystem::path& folder,
                                    const std::string& bundleName, const std::string& module);

// Copies fixture module `module` to `folder`/`fileName` as a single module file.
std::filesystem::path installModuleFile(const std::filesystem::path& folder,
                                        const std::string& fileName, const std::string& module);

// True when the zam-plugins VST3 modules in /usr/lib/vst3 can be hosted here: they are Linux
// modules, so never in a Windows build.
bool zamPluginsInstalled();

// Runs `action` and returns what it wrote to standard error.
template <typename Action>
std::string stderrOf(Action&& action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

// Writes `text` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& text);

}  // namespace brellow::test
